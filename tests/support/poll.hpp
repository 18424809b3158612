#pragma once

#include <chrono>
#include <thread>

namespace tvl::test {

// Asks `done` every `every` until it holds; false once `limit` has passed with it still false.
// It is asked once more after the last pause, so a condition met just at the limit counts.
template <class Pred>
bool poll_until(std::chrono::milliseconds limit, Pred&& done,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tvl::test
