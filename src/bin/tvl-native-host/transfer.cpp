/*
 * Stores a file that the browser extension sends in Base64 chunks, through three messages that
 * must come in order: begin, then any number of chunks, then finish. Each transfer is two files in
 * the browser-transfers folder under the local data folder, named from the validated transfer id:
 * a .part file holding the decoded bytes so far and a .json file with metadata from the begin
 * message. Begin creates both, each chunk appends to the part file within the size cap, and finish
 * checks the expected size before passing both files on through hand_off_and_wait. Each successful
 * step answers with an ok reply.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "bin/tvl-native-host/host.hpp"
#include "browser/handoff/file_io.hpp"
#include "browser/handoff/handoff_files.hpp"
#include "browser/handoff/transfers.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "platform/private_files.hpp"

namespace tvl::native_host {
namespace {

constexpr std::string_view INVALID_TRANSFER_ID = "invalid browser transfer id";
constexpr std::string_view CHUNK_TOO_LARGE = "browser transfer chunk is too large";
constexpr std::string_view TRANSFER_NOT_STARTED = "browser transfer was not started";

constexpr unsigned char PAD = '=';
constexpr unsigned char INVALID = 0xFF;

// Maps each Base64 alphabet character to its 6-bit index and every other byte, the padding
// character included, to INVALID, so one lookup both decodes and validates a symbol.
constexpr std::array<unsigned char, 256> make_decode_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = INVALID;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return t;
}
constexpr auto DECODE = make_decode_table();

// The offending byte is given as a decimal number, not as a character, so control bytes stay
// readable in the message.
std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// A missing or non-string field becomes JSON null, so the metadata written by begin_transfer keeps
// the same keys.
Json text_or_null(const Json& message, std::string_view key) {
  auto v = string_field(message, key);
  return v ? Json(*v) : Json(nullptr);
}

struct TransferNames {
  std::string part;
  std::string meta;
};

// For id abc the part file is abc.part and the metadata abc.json, both inside the transfers
// folder.
TransferNames transfer_names(const std::string& id) {
  return TransferNames{id + ".part", id + ".json"};
}

// The transfer folder, never through a link in its place; with `create`, made when missing.
Result<browser::HandoffFolder> open_transfers(bool create) {
  TVL_TRY_ASSIGN(auto dir, browser_transfers_dir());
  return browser::HandoffFolder::open(dir, create);
}

// The part file, opened only as a regular file (a link is not followed, and a FIFO would not be
// waited for).
Result<UniqueFd> open_part(const browser::HandoffFolder& transfers, const std::string& name, int flags) {
  // Created files get the platform's private mode; an existing non-regular entry gets its own
  // message instead of an errno text.
  auto fd = files::open_regular_at(transfers.fd(), name.c_str(), flags, platform::PRIVATE_FILE_MODE);
  if (fd) return std::move(*fd);
  if (fd.error() == files::FileError::not_regular_file) return fail(name + " is not a regular file");
  return fail(browser::errno_message(fd.error().value()));
}

Result<std::string> message_transfer_id(const Json& message) {
  // A missing or non-string transfer_id is validated as the empty string.
  return validate_transfer_id(string_field(message, "transfer_id").value_or(std::string()));
}

Status send_ok(Json reply) {
  // Sets ok to true on the given reply, replacing any ok already in it.
  reply["ok"] = true;
  return send_native_message(reply);
}

}  // namespace

Result<std::string> validate_transfer_id(std::string_view id) {
  // Each transfer step calls this through message_transfer_id before touching the folder, since
  // the id becomes part of file names.
  if (!browser::is_transfer_id(id)) return fail(std::string(INVALID_TRANSFER_ID));
  return std::string(id);
}

Result<std::filesystem::path> browser_transfers_dir() {
  TVL_TRY_ASSIGN(auto dir, local_data_dir());
  return dir / "browser-transfers";
}

Error transfer_chunk_error(std::string_view decoder_text) {
  // Prefixes decoder texts such as Invalid padding with words naming the chunk as what was
  // malformed.
  return Error("invalid browser transfer chunk: " + std::string(decoder_text));
}

// Canonical Base64 as the extension's encoder writes it. Errors are found in a fixed order: a stray
// byte at the very end of a text one symbol past whole groups, then bad symbols in the groups before
// the last, then the last group (padding, length, unused low bits).
Result<std::string> decode_base64_chunk(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // In QUJD! the stray ! at offset 4 is reported before anything else is looked at; a PAD there is
  // left to the tail loop, which rejects it as padding in the first two positions.
  if (rem == 1 && in[len - 1] != PAD && DECODE[in[len - 1]] == INVALID) {
    return fail(transfer_chunk_error(invalid_symbol(len - 1, in[len - 1])));
  }
  std::size_t body = len - rem;
  // With no remainder the last full group is held back for the tail loop, since only the last
  // group may carry padding; for remainder 2 or 3 the short group is the tail, so 10 characters
  // give 8 body characters and a 2-character tail.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  // Room for three bytes per whole group plus one last partial group.
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char v = DECODE[in[i + k]];
      if (v == INVALID) return fail(transfer_chunk_error(invalid_symbol(i + k, in[i + k])));
      // Four 6-bit values fill the low 24 bits of n, which are split into three bytes, highest
      // first.
      n = (n << 6) | v;
    }
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  }

  // The last group, which may be short or padded.
  std::array<unsigned char, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = body; i < len; ++i) {
    unsigned char b = in[i];
    if (b == PAD) {
      // Padding may follow only two or three symbols of a group.
      if (i - body < 2) return fail(transfer_chunk_error(invalid_symbol(i, b)));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first pad, so QQ=Q reports offset 2.
    if (pads > 0) return fail(transfer_chunk_error(invalid_symbol(first_pad, PAD)));
    unsigned char v = DECODE[b];
    if (v == INVALID) return fail(transfer_chunk_error(invalid_symbol(i, b)));
    last_symbol = b;
    morsels[count++] = v;
  }
  // One lone symbol cannot encode a byte: QUJDR gives Invalid input length: 5, while empty text
  // passes every check and decodes to nothing.
  if (len != 0 && count < 2)
    return fail(transfer_chunk_error("Invalid input length: " + std::to_string(body + count)));
  // Padding is mandatory, so the tail must fill a whole group: unpadded QQ fails here, and so does
  // QQ= with one pad.
  if ((pads + count) % 4 != 0) return fail(transfer_chunk_error("Invalid padding"));

  // Two symbols give one byte, three give two, and four give three.
  const std::size_t tail_bytes = count * 6 / 8;
  // Symbols are packed from bit 31 downward, so the decoded bytes sit in the top bytes of n and
  // absent morsels stay zero.
  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits of the last symbol that belong to no byte must be zero in canonical text.
  const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
  // For QQ== one byte is decoded and unused is 0x00FFFFFF; the second Q leaves those bits clear
  // and passes, while QR== sets one of them and is rejected.
  if ((n & unused) != 0) {
    return fail(transfer_chunk_error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                                     std::to_string(body + count - 1) + "."));
  }
  // Bytes are taken from the top of n, so QQ== yields the single byte 0x41.
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>((n >> (24 - 8 * k)) & 0xFF));
  return out;
}

Status begin_transfer(const Json& message) {
  TVL_TRY_ASSIGN(std::string id, message_transfer_id(message));
  // A size that is absent or not an unsigned integer is simply not recorded; only a recorded size
  // is checked against the cap here and against the part file at finish.
  auto size = message.is_object() ? message.find("size") : message.end();
  const bool sized = size != message.end() && size->is_number_unsigned();
  if (sized && size->get<std::uint64_t>() > browser::MAX_BROWSER_TRANSFER_BYTES)
    return fail(std::string(browser::BROWSER_TRANSFER_TOO_LARGE));
  // Only begin creates the folder; chunks and finish open it without creating it, so they fail if
  // begin never ran.
  TVL_TRY_ASSIGN(const auto transfers, open_transfers(true));
  // Leftovers from an earlier run under this id are removed, with errors ignored, so the exclusive
  // create below starts from nothing.
  const auto names = transfer_names(id);
  (void)transfers.remove(names.part);
  (void)transfers.remove(names.meta);

  // Created afresh: whatever stood under the name is gone, and a name that reappeared meanwhile fails.
  TVL_TRY_ASSIGN(UniqueFd fd, open_part(transfers, names.part, O_WRONLY | O_CREAT | O_EXCL));
  if (const int err = fd.close(); err != 0) return fail(browser::errno_message(err));

  // The metadata is written after the empty part file, and finish requires both, so a begin that
  // fails at this write leaves no transfer that can be finished.
  Json meta = Json::object();
  meta["content_type"] = text_or_null(message, "content_type");
  meta["expected_size"] = sized ? *size : Json(nullptr);
  meta["filename"] = text_or_null(message, "filename");
  meta["referrer"] = text_or_null(message, "referrer");
  meta["source_url"] = text_or_null(message, "source_url");
  TVL_TRY(transfers.write_file(names.meta, browser::dump_pretty(meta)));

  Json reply = Json::object();
  // The reply echoes the validated id.
  reply["transfer_id"] = id;
  return send_ok(std::move(reply));
}

Status append_transfer_chunk(const Json& message) {
  TVL_TRY_ASSIGN(std::string id, message_transfer_id(message));
  std::string text = string_field(message, "data_base64").value_or(std::string());
  // The text length is capped before decoding, so an oversized chunk costs no decoding work.
  if (text.size() > MAX_TRANSFER_CHUNK_CHARS) return fail(std::string(CHUNK_TOO_LARGE));
  TVL_TRY_ASSIGN(std::string bytes, decode_base64_chunk(text));
  TVL_TRY_ASSIGN(const auto transfers, open_transfers(false));

  // Never created here: a chunk for a transfer that was not begun (or was taken over) is an error.
  const auto names = transfer_names(id);
  TVL_TRY_ASSIGN(UniqueFd fd, open_part(transfers, names.part, O_WRONLY | O_APPEND));
  struct stat st {};
  // The current size comes from the open descriptor, so it belongs to the same file the chunk is
  // appended to.
  if (::fstat(fd.get(), &st) != 0) return fail(browser::errno_message(errno));
  // The cap minus the current size is clamped so the subtraction cannot wrap: with a cap of 10 and
  // 8 bytes stored, a 3-byte chunk is refused.
  if (bytes.size() >
      browser::MAX_BROWSER_TRANSFER_BYTES - std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size),
                                                                    browser::MAX_BROWSER_TRANSFER_BYTES)) {
    // It can never be finished, so its bytes are not kept.
    (void)transfers.remove(names.part);
    (void)transfers.remove(names.meta);
    return fail(std::string(browser::BROWSER_TRANSFER_TOO_LARGE));
  }
  if (const auto err = files::write_all(fd.get(), bytes)) return fail(browser::errno_message(err.value()));
  // Close errors are checked because a failed write can surface only on close.
  if (const int err = fd.close(); err != 0) return fail(browser::errno_message(err));

  Json reply = Json::object();
  // Counts decoded bytes, not Base64 characters.
  reply["received"] = bytes.size();
  return send_ok(std::move(reply));
}

Status finish_transfer(const Json& message) {
  TVL_TRY_ASSIGN(std::string id, message_transfer_id(message));
  // Not a TVL_TRY: a folder that cannot be opened is reported like a transfer that was never
  // started.
  auto transfers = open_transfers(false);
  const auto names = transfer_names(id);
  if (!transfers || !transfers->has_entry(names.part) || !transfers->has_entry(names.meta))
    return fail(std::string(TRANSFER_NOT_STARTED));
  TVL_TRY_ASSIGN(std::string meta_text, transfers->read_file(names.meta));
  // The metadata is parsed with the same JSON reader as incoming messages.
  TVL_TRY_ASSIGN(Json meta, parse_native_message(meta_text));

  auto expected = meta.is_object() ? meta.find("expected_size") : meta.end();
  // Without a recorded unsigned expected_size, the file is handed off at whatever length it
  // reached.
  if (expected != meta.end() && expected->is_number_unsigned()) {
    struct stat st {};
    // Checked by name without following links, since the part file is not open here.
    if (::fstatat(transfers->fd(), names.part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(browser::errno_message(errno));
    if (!S_ISREG(st.st_mode)) return fail(names.part + " is not a regular file");
    const auto actual = static_cast<std::uint64_t>(st.st_size);
    auto want = expected->get<std::uint64_t>();
    if (actual != want) {
      return fail("browser transfer size mismatch: expected " + std::to_string(want) + " bytes, received " +
                  std::to_string(actual));
    }
  }

  ImportHandoff import{*transfers, transfers->path() / names.part, names.meta, std::move(meta),
                       message.is_object() && message.contains("source") ? message["source"] : Json(nullptr)};
  // The outcome of the handoff becomes this message's outcome.
  return hand_off_and_wait(import);
}

}  // namespace tvl::native_host
