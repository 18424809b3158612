/*
 * Pauses at a named point until a test releases it; one marker file both signals that the point is
 * reached and keeps it paused while the file exists.
 */
#include "common/test_hold.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"

namespace tvl {

void hold_for_tests(std::string_view point) {
  const char* at = std::getenv("TVL_TEST_HOLD_AT");
  const char* marker = std::getenv("TVL_TEST_HOLD_MARKER");
  if (!at || !marker || point != at) return;
  if (!files::open_regular(marker, O_WRONLY | O_CREAT | O_EXCL)) return;
  struct stat st {};
  while (::lstat(marker, &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace tvl
