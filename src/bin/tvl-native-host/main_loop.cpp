/*
 * Runs the browser native-messaging host over stdin and stdout, where each message is a 4-byte
 * little-endian length followed by that many bytes of JSON. serve_native_messages reads frames in
 * a loop, parses each body, records heartbeat data from the sender, then dispatches it; replies go
 * out through send_native_message with the same framing. The parent browser is detected once,
 * before the first frame, and reused for every message. host_main ignores SIGPIPE, clears stale
 * transfers, and turns any failure or exception into a single error reply before exiting.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "bin/tvl-native-host/host.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/handoff/transfers.hpp"
#include "common/json.hpp"
#include "platform/known_folders.hpp"

namespace tvl::native_host {
namespace {

constexpr std::string_view MESSAGE_TOO_LARGE = "Native message too large";
constexpr std::string_view BODY_CUT_SHORT = "failed to fill whole buffer";

// Reads until `size` bytes are in or the input ends; returns how many arrived.
Result<std::size_t> read_up_to(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(browser::errno_message(errno));
    }
    // Zero means end of input; the count gathered so far is returned so the caller can tell a
    // clean close from a cut-short frame.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

// Fails with NO_LOCAL_DATA_DIR, rather than choosing another folder, when the platform reports no
// local app data folder.
Result<std::filesystem::path> local_data_dir() {
  auto base = platform::local_app_data_folder();
  if (!base) return fail(std::string(NO_LOCAL_DATA_DIR));
  return *base / "Tovrel" / "TVL";
}

Result<Json> parse_native_message(std::string_view body) {
  return json::read_document<Json>(body);
}

Status send_native_message(const Json& value) {
  // Invalid UTF-8 in strings is replaced instead of throwing, so odd strings do not abort the
  // reply.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string frame;
  frame.reserve(4 + text.size());
  auto len = static_cast<std::uint32_t>(text.size());
  // The length goes out little-endian, so a 300-byte text gives the header bytes 0x2C, 0x01, 0x00,
  // 0x00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  frame += text;
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(browser::errno_message(errno));
    }
    // A zero-byte write makes no progress, so it is reported instead of looping forever.
    if (n == 0) return fail("failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status serve_native_messages() {
  const std::optional<std::string> parent_browser = detect_parent_browser();
  for (;;) {
    unsigned char head[4];
    TVL_TRY_ASSIGN(std::size_t got, read_up_to(STDIN_FILENO, reinterpret_cast<char*>(head), sizeof head));
    if (got < sizeof head) return {};  // the browser closed the pipe
    // Assembled little-endian, the inverse of the header written by send_native_message.
    std::uint32_t len = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                        (static_cast<std::uint32_t>(head[2]) << 16) |
                        (static_cast<std::uint32_t>(head[3]) << 24);
    // Checked before the body is allocated, so a bogus header cannot request a huge buffer.
    if (len > MAX_NATIVE_MESSAGE_LEN) return fail(std::string(MESSAGE_TOO_LARGE));
    std::string body(len, '\0');
    TVL_TRY_ASSIGN(got, read_up_to(STDIN_FILENO, body.data(), body.size()));
    if (got < len) return fail(std::string(BODY_CUT_SHORT));
    // Any failure in parsing or dispatch ends the loop, and host_main turns it into the one error
    // reply.
    TVL_TRY_ASSIGN(Json message, parse_native_message(body));
    record_heartbeats(read_sender_info(message, parent_browser));
    TVL_TRY(dispatch_message(message));
  }
}

int host_main() {
  // A browser that goes away must give a write error, not kill the host.
  signal(SIGPIPE, SIG_IGN);
  // Transfers that a browser abandoned would otherwise stay for good.
  if (auto transfers = browser_transfers_dir()) browser::remove_stale_transfers(*transfers);
  Status outcome;
  try {
    outcome = serve_native_messages();
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  // Failures of the error reply itself are ignored, and the exit status is 0 whether or not
  // serving failed.
  if (!outcome) {
    Json reply = Json::object();
    reply["error"] = outcome.error().outer();
    reply["ok"] = false;
    try {
      (void)send_native_message(reply);
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace tvl::native_host
