#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"

int main() {
  int code = tvl::app::app_main();
  // Download tasks may still run; the process ends here without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
