/*
 * Parks the calling thread for good at a named test point, after creating a marker file that tells
 * the test to kill the process now.
 */
#include "engine/test_hold.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/unique_fd.hpp"

namespace tvl::engine {

void hold_for_tests(std::string_view point) {
  const char* at = std::getenv("TVL_TEST_HOLD_AT");
  const char* marker = std::getenv("TVL_TEST_HOLD_MARKER");
  if (!at || !marker || point != at) return;
  // O_EXCL makes the open fail when the marker already exists, and the result is not checked, so
  // the hold follows whether or not the file was created.
  const UniqueFd fd(::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tvl::engine
