// The list_downloads command over a stored history, alternating in one process so that every way
// meets the same machine: the command as it is (rows written straight to text), and the list built
// as a JSON value first, then written once by the program's compact writer and once by the JSON
// library's own `dump`. Prints one JSON object with the medians in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "common/json.hpp"
#include "db/download_store.hpp"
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

// The record built as a JSON value, the way the program wrote its replies before they became text.
tvl::json::Json record_value(tvl::db::DownloadRecord&& r) {
  tvl::json::Json j = tvl::json::Json::object();
  auto& fields = j.get_ref<tvl::json::Json::object_t&>();
  fields.reserve(14);
  fields.emplace_back("id", std::move(r.id));
  fields.emplace_back("url", std::move(r.url));
  fields.emplace_back("filename", std::move(r.filename));
  fields.emplace_back("save_path", std::move(r.save_path));
  fields.emplace_back("category", std::move(r.category));
  fields.emplace_back("status", std::move(r.status));
  fields.emplace_back("total_size", r.total_size ? tvl::json::Json(*r.total_size) : tvl::json::Json(nullptr));
  fields.emplace_back("downloaded", r.downloaded);
  fields.emplace_back("speed_bps", r.speed_bps);
  fields.emplace_back("connections", r.connections);
  fields.emplace_back("accept_ranges", r.accept_ranges);
  fields.emplace_back("error", r.error ? tvl::json::Json(std::move(*r.error)) : tvl::json::Json(nullptr));
  fields.emplace_back("created_at", std::move(r.created_at));
  fields.emplace_back("updated_at", std::move(r.updated_at));
  return j;
}

tvl::json::Json as_value(const std::filesystem::path& db) {
  auto records = tvl::db::load_all_downloads(db);
  if (!records) {
    std::fprintf(stderr, "load_all_downloads: %s\n", records.error().outer().c_str());
    std::exit(1);
  }
  tvl::json::Json list = tvl::json::Json::array();
  for (auto& record : *records) list.push_back(record_value(std::move(record)));
  return list;
}

std::string command_text(const tvl::engine::AppState& state) {
  auto answer = tvl::app::list_downloads(state, tvl::app::CommandArgs());
  if (!answer) {
    std::fprintf(stderr, "list_downloads: %s\n", answer.error().outer().c_str());
    std::exit(1);
  }
  return std::get<tvl::platform::JsonText>(std::move(*answer)).text;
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
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  const std::string text = command_text(state);
  std::size_t rows = 0;
  {
    const auto list = as_value(state.db_path);
    rows = list.size();
    auto read = tvl::json::read_document<tvl::json::Json>(text);
    if (!read || *read != list || tvl::json::dump_compact(list) != library_dump(list)) {
      std::fprintf(stderr, "the writers give different lists\n");
      return 1;
    }
  }
  std::vector<double> command, with_writer, with_library;
  for (int round = 0; round < rounds; ++round) {
    for (int way = 0; way < 3; ++way) {
      const int which = (way + round) % 3;
      const auto t0 = Clock::now();
      if (which == 0) {
        (void)command_text(state);
        command.push_back(ms(Clock::now() - t0));
      } else {
        const auto list = as_value(state.db_path);
        const std::string body = which == 1 ? tvl::json::dump_compact(list) : library_dump(list);
        (which == 1 ? with_writer : with_library).push_back(ms(Clock::now() - t0));
      }
    }
  }
  std::printf(
      "{\"rows\":%zu,\"bytes\":%zu,\"rounds\":%d,\"command_ms\":%.3f,\"value_with_writer_ms\":%.3f,"
      "\"value_with_library_ms\":%.3f}\n",
      rows, text.size(), rounds, median(command), median(with_writer), median(with_library));
  return 0;
}
