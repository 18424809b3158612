// Hand-off request and result files, shared by the desktop application and the native host.
namespace tvl::browser {
void handoff_files_anchor() {}
}  // namespace tvl::browser
