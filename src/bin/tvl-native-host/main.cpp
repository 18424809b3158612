/*
 * Process entry point; the exit status is whatever host_main returns.
 */
#include "bin/tvl-native-host/host.hpp"

int main() {
  return tvl::native_host::host_main();
}
