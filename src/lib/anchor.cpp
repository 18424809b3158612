// Keeps the library non-empty until its first implementation file lands.
namespace tvl {
void tvl_lib_anchor() {}
}  // namespace tvl
