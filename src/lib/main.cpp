#include <cstdio>
#include <cstdlib>

#include "lib/app.hpp"

int main() {
  int code = tvl::lib::app_main();
  // Download tasks may still run; the process ends here without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
