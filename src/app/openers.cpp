#include "app/openers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/text.hpp"
#include "common/web_url.hpp"
#include "db/download_store.hpp"
#include "platform/opener.hpp"

namespace tvl::app {
namespace {

namespace fs = std::filesystem;

// What the host check needs of a link. The link is handed over as typed, so it is read the way a
// browser reads it.
enum class LinkParse { invalid, parsed };
struct LinkParts {
  LinkParse parse = LinkParse::invalid;
  std::string scheme;
  std::optional<std::string> host;  // ASCII lower case; absent for a non-ASCII domain or an address
};

bool is_link_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

bool is_hex_or_address_mark(char c) {
  return web_url::hex_value(c) >= 0 || c == ':' || c == '.';
}

// Hosts this check passes on to the list, where they are never found, though the reader refuses
// them: bracketed text of hex digits, colons and dots, and domains with non-ASCII bytes.
bool passes_as_unlisted(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() >= 3 && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1, is_hex_or_address_mark);
  }
  const std::string domain = web_url::percent_decode(host);
  return std::any_of(domain.begin(), domain.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

LinkParts read_link(std::string_view raw) {
  LinkParts out;
  const auto url = web_url::read_url(raw);
  if (url) {
    out.parse = LinkParse::parsed;
    out.scheme = url->scheme;
    const bool ascii = std::all_of(url->host.begin(), url->host.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (url->host_kind == web_url::HostKind::domain && ascii) out.host = url->host;
    return out;
  }
  const web_url::UrlFailure& failure = url.error();
  if (failure.fault == web_url::Fault::scheme) return out;
  out.scheme = failure.scheme;
  // Other schemes are never opened, so what follows them does not matter here.
  if (!is_link_scheme(out.scheme) ||
      (failure.fault == web_url::Fault::host && passes_as_unlisted(failure.host_text)))
    out.parse = LinkParse::parsed;
  return out;
}

Status check_external_https_url(std::string_view link) {
  // The parser would take a NUL or a line break as part of the link; the opener's argument ends there.
  if (auto plain = text::refuse_control_characters(link, "URL"); !plain)
    return fail(std::move(plain.error()).context(std::string(INVALID_EXTERNAL_URL_MESSAGE)));
  const LinkParts parts = read_link(link);
  if (parts.parse == LinkParse::invalid) return fail(std::string(INVALID_EXTERNAL_URL_MESSAGE));
  if (parts.scheme != "https") return fail(std::string(HTTPS_ONLY_MESSAGE));
  const bool allowed = parts.host && std::find(ALLOWED_EXTERNAL_HOSTS.begin(), ALLOWED_EXTERNAL_HOSTS.end(),
                                               *parts.host) != ALLOWED_EXTERNAL_HOSTS.end();
  if (!allowed) return fail(std::string(DOMAIN_NOT_ALLOWED_MESSAGE));
  return {};
}

Result<db::DownloadRecord> stored_download(const engine::AppState& state, const std::string& id) {
  TVL_TRY_ASSIGN(auto row, db::load_download(state.db_path, id));
  if (!row) return fail(std::string(OPENER_NOT_FOUND_MESSAGE));
  return std::move(*row);
}

bool can_query(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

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

Status open_external_https_url(std::string_view link) {
  TVL_TRY(check_external_https_url(link));
  return platform::start_explorer(platform::ExplorerAction::open_link, link);
}

}  // namespace tvl::app
