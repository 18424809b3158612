// Keeps the library non-empty until its first implementation file lands.
namespace tvl {
void tvl_engine_anchor() {}
}  // namespace tvl
