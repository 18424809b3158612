// Stands in for the desktop application beside a copied host: records that it was started, answers
// the newest hand-off request in the inbox once and ends. TVL_STANDIN_RESULT, when set, is written as
// the result file verbatim; otherwise the request is answered as the receiver would.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"
#include "platform/known_folders.hpp"

namespace fs = std::filesystem;
using namespace tvl::browser;

namespace {

// Picks the accepted request file with the latest write time. Names that handoff_file_stem
// rejects, such as temporaries, are ignored, and an entry whose time cannot be read is skipped. An
// iteration error ends the scan with whatever was found so far.
std::optional<fs::path> newest_request(const fs::path& inbox) {
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    if (!handoff_file_stem(it->path().filename().string())) continue;
    auto t = it->last_write_time(ec);
    if (ec) continue;
    // On equal times the first entry seen is kept.
    if (!newest || t > newest_time) {
      newest = it->path();
      newest_time = t;
    }
  }
  return newest;
}

// A download without a URL fails with the shared message; otherwise it succeeds with no size. An
// import succeeds with the size of temp_path, and a missing file gives the filesystem error text.
HandoffResult answer(const fs::path& request, const std::string& stem) {
  auto message = read_inbox_message(request);
  if (!message) return HandoffResult::failure(message.error().outer());
  if (message->type == HandoffType::AddDownload) {
    if (!message->url) return HandoffResult::failure(std::string(HANDOFF_MISSING_URL));
    return HandoffResult::success(stem, message->filename.value_or("download.bin"), std::nullopt);
  }
  std::error_code ec;
  auto size = fs::file_size(message->temp_path.value_or(""), ec);
  if (ec) return HandoffResult::failure(ec.message());
  return HandoffResult::success(stem, message->filename.value_or("browser-file"), size);
}

}  // namespace

int main() {
  auto base = tvl::platform::local_app_data_folder();
  if (!base) return 1;
  const fs::path data = *base / "Tovrel" / "TVL";
  {
    std::ofstream marker(data / "standin-started", std::ios::app);
    marker << "started\n";
  }
  // Polls every 10 ms for up to 10 s and answers at most one request; the exit code is 0 whether
  // or not a request came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto request = newest_request(inbox_folder(data));
    if (!request) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The dereference holds because newest_request only returns names that handoff_file_stem
    // accepts.
    std::string stem = *handoff_file_stem(request->filename().string());
    auto text = read_file_bytes(*request);
    if (text) {
      fs::create_directories(data / "standin-requests");
      (void)write_file_whole(data / "standin-requests" / (stem + ".json"), *text);
    }
    if (const char* raw = std::getenv("TVL_STANDIN_RESULT")) {
      (void)write_file_whole(handoff_file_path(inbox_results_folder(data), stem), raw);
    } else {
      (void)write_handoff_result(inbox_results_folder(data), stem, answer(*request, stem));
    }
    fs::remove(*request);
    return 0;
  }
  return 0;
}
