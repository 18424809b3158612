/*
 * Turns the exception being handled into the error text of a failed task, with its what() when it
 * has one.
 */
#include "engine/runtime.hpp"

namespace tvl::engine::detail {

std::string describe_current_exception() {
  try {
    // Rethrows the exception in flight so the catches can sort it; valid only when called inside a
    // catch.
    throw;
  } catch (const std::exception& e) {
    return std::string("task ended with an exception: ") + e.what();
  } catch (...) {
    return "task ended with an unknown exception";
  }
}

}  // namespace tvl::engine::detail
