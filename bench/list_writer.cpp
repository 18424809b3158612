// The list_downloads command over a stored history, its reply written once by the program's
// compact writer and once by the JSON library's own `dump`, alternating in one process so that
// both meet the same machine. Prints one JSON object with the medians in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "common/json.hpp"
#include "engine/state.hpp"

namespace {

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string library_dump(const tvl::json::Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  tvl::engine::AppState state;
  state.db_path = argv[1];
  const tvl::app::CommandArgs args;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  {
    auto list = tvl::app::list_downloads(state, args);
    if (!list) {
      std::fprintf(stderr, "list_downloads: %s\n", list.error().outer().c_str());
      return 1;
    }
    if (tvl::json::dump_compact(*list) != library_dump(*list)) {
      std::fprintf(stderr, "the two writers give different texts\n");
      return 1;
    }
  }
  std::vector<double> with_writer, with_library, write_only, library_only;
  std::size_t rows = 0, bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const bool own : {round % 2 == 0, round % 2 != 0}) {
      const auto t0 = Clock::now();
      auto list = tvl::app::list_downloads(state, args);
      if (!list) {
        std::fprintf(stderr, "list_downloads: %s\n", list.error().outer().c_str());
        return 1;
      }
      const auto t1 = Clock::now();
      const std::string body = own ? tvl::json::dump_compact(*list) : library_dump(*list);
      const auto t2 = Clock::now();
      if (own) {
        with_writer.push_back(ms(t2 - t0));
        write_only.push_back(ms(t2 - t1));
      } else {
        with_library.push_back(ms(t2 - t0));
        library_only.push_back(ms(t2 - t1));
      }
      rows = list->size();
      bytes = body.size();
    }
  }
  std::printf(
      "{\"rows\":%zu,\"bytes\":%zu,\"rounds\":%d,\"list_with_writer_ms\":%.3f,\"list_with_library_ms\":%.3f,"
      "\"writer_only_ms\":%.3f,\"library_only_ms\":%.3f}\n",
      rows, bytes, rounds, median(with_writer), median(with_library), median(write_only),
      median(library_only));
  return 0;
}
