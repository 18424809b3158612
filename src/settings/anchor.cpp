// Keeps the library non-empty until its first implementation file lands.
namespace tvl {
void tvl_settings_anchor() {}
}  // namespace tvl
