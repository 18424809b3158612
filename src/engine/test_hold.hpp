#pragma once

#include <string_view>

namespace tvl::engine {

// Tests and the kill benchmark hold the program for good at a named point (TVL_TEST_HOLD_AT),
// after creating the marker file TVL_TEST_HOLD_MARKER, to kill it there. Without both it returns.
void hold_for_tests(std::string_view point);

}  // namespace tvl::engine
