#pragma once

#include <string_view>

namespace tvl {

// Tests and the kill benchmark hold the program at a named point (TVL_TEST_HOLD_AT): the marker
// file TVL_TEST_HOLD_MARKER appears when it gets there, and it goes on once the marker is removed,
// or is killed while it waits. Without both variables it returns at once.
void hold_for_tests(std::string_view point);

}  // namespace tvl
