// Stands in for a browser or the file manager: writes its command line, program first, as a JSON
// array to a file of its own in $TVL_TEST_RECORD_DIR, under its final name only once it is whole.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* dir = std::getenv("TVL_TEST_RECORD_DIR");
  if (dir == nullptr || *dir == '\0') return 2;
  nlohmann::json line = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) line.push_back(argv[i]);
  const std::filesystem::path base = std::filesystem::path(dir) / std::to_string(getpid());
  {
    std::ofstream out(base.string() + ".part", std::ios::binary | std::ios::trunc);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!out.flush()) return 1;
  }
  std::error_code ec;
  std::filesystem::rename(base.string() + ".part", base.string() + ".json", ec);
  return ec ? 1 : 0;
}
