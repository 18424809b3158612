/*
 * Opens a stored download's file or folder, or an outside link, through the platform explorer.
 * Links are read by a small parser that follows a browser's rules for scheme, authority, port and
 * host. Only an https link whose lower-case ASCII host is on ALLOWED_EXTERNAL_HOSTS passes, and
 * the link is then handed on as given. The file actions first load the row by id, then use stat to
 * check that the path still exists.
 */
#include "lib/openers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "db/download_store.hpp"
#include "platform/opener.hpp"

namespace tvl::lib {
namespace {

namespace fs = std::filesystem;

// What the host check needs of a link, read the way a browser's URL parser reads it. The link is
// handed over as typed, so checking it with a parser that reads it differently (a backslash in
// the authority, say) would let a link through to a host the check never saw.
enum class LinkParse { invalid, parsed };
// parse starts out invalid, so every early return in read_link yields an invalid link.
struct LinkParts {
  LinkParse parse = LinkParse::invalid;
  std::string scheme;
  std::optional<std::string> host;  // ASCII lower case; absent for a non-ASCII domain or an address
};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only meaningful for a character that is_hex accepts; any other letter gives a value above 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Only these schemes get the authority and host rules below; any other scheme is read no further
// than its name.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A '%' followed by fewer than two hex digits stays as written, so "%4" and "%zz" pass through
// unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Always returns at least one label: "" gives one empty label, and a trailing dot gives an empty
// last label.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = host.find('.', begin);
    parts.push_back(host.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts;
}

// For example, "a.b.1" and "x.0x1f" end in a number but "a.1b" does not. A lone "0x" counts,
// because all_of is true on an empty range. One trailing dot is ignored, and a bare "." is not a
// number.
bool ends_in_number(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x')
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

// Reads one part in decimal, in octal after a leading 0, or in hex after 0x. "0x" alone reads as
// 0, and "08" fails because 8 is no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
    if (!ok) return std::nullopt;
    // Anything past 2^32 is out of range already; saturating keeps the arithmetic safe.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + hex_value(c), 1ULL << 40);
  }
  return value;
}

// Every part but the last must fit a byte, and the last part fills the bytes that remain. For
// "1.65535" there are two parts, the limit is 1 << 24, and 65535 fits. More than four parts fails.
bool valid_ipv4(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// The host as a browser stores it, or invalid. Only ASCII domains are written out: mapping
// other domains to ASCII is not needed to see that they are not on the list.
std::optional<std::optional<std::string>> parse_host(std::string_view text) {
  // text is never empty here, because read_link refuses an empty host first. A bracketed address
  // is checked only for its characters and yields no name, so it can never match the list.
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::nullopt;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (char c : inner)
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    return std::optional<std::string>();
  }
  std::string domain = percent_decode(text);
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A non-ASCII host yields no name and is refused later, before the empty and forbidden-character
  // checks apply.
  if (!ascii) return std::optional<std::string>();
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
    c = lower(c);
  }
  // A host that ends in a number must be a valid IPv4 address. An address yields no name, so it is
  // never allowed.
  if (ends_in_number(domain)) {
    if (!valid_ipv4(domain)) return std::nullopt;
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(domain));
}

LinkParts read_link(std::string_view raw) {
  // Surrounding controls and blanks are dropped, and so are tabs and line breaks inside.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  LinkParts out;
  // A scheme must start with a letter; without one, or without a ':' after it, the link is
  // invalid.
  if (input.empty() || !is_alpha(input.front())) return out;
  std::size_t i = 0;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    out.scheme += lower(input[i++]);
  if (i == input.size() || input[i] != ':') return out;
  ++i;

  if (!is_special_scheme(out.scheme)) {
    // Never opened, so its remaining rules do not matter here.
    out.parse = LinkParse::parsed;
    return out;
  }

  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  // Slashes and backslashes count alike here, as a browser treats them for special schemes. The
  // authority ends at the first slash, backslash, '?' or '#'.
  const std::size_t authority_end = input.find_first_of("/\\?#", i);
  const std::string_view authority = std::string_view(input).substr(
      i, authority_end == std::string::npos ? std::string::npos : authority_end - i);
  std::string_view host_port = authority;
  // Only the text after the last '@' is host and port, and the user info before it is ignored. An
  // '@' with nothing after it makes the link invalid.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return out;
  }

  std::string_view host_text = host_port;
  std::optional<std::string_view> port;
  bool in_brackets = false;
  // The first colon outside brackets starts the port, so the colons inside a bracketed address
  // stay in the host.
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    const char c = host_port[k];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      host_text = host_port.substr(0, k);
      port = host_port.substr(k + 1);
      break;
    }
  }
  if (host_text.empty()) return out;
  // A port must be digits only, and an empty port is allowed. Leading zeros are dropped before the
  // range check, so "000443" passes and "65536" fails.
  if (port) {
    if (!std::all_of(port->begin(), port->end(), is_digit)) return out;
    if (!port->empty()) {
      const std::string_view digits = port->substr(std::min(port->find_first_not_of('0'), port->size()));
      if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return out;
    }
  }
  auto host = parse_host(host_text);
  if (!host) return out;
  out.host = std::move(*host);
  out.parse = LinkParse::parsed;
  return out;
}

// Checks run in order: a malformed link fails first, then a scheme other than https, then a host
// that is absent or not listed.
Status check_external_https_url(std::string_view link) {
  const LinkParts parts = read_link(link);
  if (parts.parse == LinkParse::invalid) return fail(std::string(INVALID_EXTERNAL_URL_MESSAGE));
  if (parts.scheme != "https") return fail(std::string(HTTPS_ONLY_MESSAGE));
  const bool allowed = parts.host && std::find(ALLOWED_EXTERNAL_HOSTS.begin(), ALLOWED_EXTERNAL_HOSTS.end(),
                                               *parts.host) != ALLOWED_EXTERNAL_HOSTS.end();
  if (!allowed) return fail(std::string(DOMAIN_NOT_ALLOWED_MESSAGE));
  return {};
}

// A failed read passes its own error on; only an absent row gives the not-found message.
Result<db::DownloadRecord> stored_download(const engine::AppState& state, const std::string& id) {
  TVL_TRY_ASSIGN(auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(OPENER_NOT_FOUND_MESSAGE));
  return std::move(*row);
}

// True only when stat succeeds; a missing path and a denied stat both count as gone.
bool can_query(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// A bare file name has no parent, so the current directory stands in for it. When the folder
// exists but the file does not, the folder opens instead of the file being selected.
Status show_in_folder(const engine::AppState& state, const std::string& id) {
  TVL_TRY_ASSIGN(const auto row, stored_download(state, id));
  const fs::path file(row.save_path);
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (!can_query(folder)) return fail(std::string(FOLDER_GONE_PREFIX) + folder.string());
  if (can_query(file)) return platform::start_explorer(platform::ExplorerAction::select_file, row.save_path);
  return platform::start_explorer(platform::ExplorerAction::open_path, folder.string());
}

Status open_downloaded_file(const engine::AppState& state, const std::string& id) {
  TVL_TRY_ASSIGN(const auto row, stored_download(state, id));
  if (!can_query(row.save_path)) return fail(std::string(FILE_GONE_PREFIX) + row.save_path);
  return platform::start_explorer(platform::ExplorerAction::open_path, row.save_path);
}

// The explorer receives the original text, only after it passes the check.
Status open_external_https_url(std::string_view link) {
  TVL_TRY(check_external_https_url(link));
  return platform::start_explorer(platform::ExplorerAction::open_link, link);
}

}  // namespace tvl::lib
