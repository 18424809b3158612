// Keeps the library non-empty until its first implementation file lands.
namespace tvl::platform {
void platform_library_anchor() {}
}  // namespace tvl::platform
