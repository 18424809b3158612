#include "platform/bridge/page_files.hpp"

#include <optional>

#include "common/text.hpp"
#include "platform/embedded_assets.hpp"

namespace tvl::platform::bridge {

bool accepts_brotli(std::string_view accept_encoding) {
  // An explicit "br" decides; else a wildcard does.
  std::optional<bool> br, any;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = text::trim_blanks(item.substr(0, semi));
    bool is_br = text::ascii_iequals(coding, "br");
    if (!is_br && coding != "*") continue;
    // "q=0" (also "q=0.0", "q=0.000") refuses the coding; any other weight accepts it.
    bool accepted = true;
    if (semi != std::string_view::npos) {
      std::string_view param = text::trim_blanks(item.substr(semi + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        std::string_view q = param.substr(2);
        accepted = !(!q.empty() && q.front() == '0' && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    (is_br ? br : any) = accepted;
  }
  return br.value_or(any.value_or(false));
}

namespace {

std::string page_policy(std::string_view window_policy) {
  std::string policy(window_policy);
  if (policy.find("frame-ancestors") == std::string::npos) {
    if (!policy.empty()) policy += "; ";
    policy += "frame-ancestors 'none'";
  }
  return policy;
}

}  // namespace

PageFiles::PageFiles(AssetResolver resolve, std::string_view policy)
    : resolve_(std::move(resolve)), policy_(page_policy(policy)) {}

PageFiles::File* PageFiles::find(std::string_view path) {
  if (auto it = files_.find(path); it != files_.end()) return &it->second;
  if (!resolve_) return nullptr;
  std::optional<Asset> found = resolve_(path);
  if (!found) return nullptr;
  File file;
  file.mime_type = std::move(found->mime_type);
  file.brotli = found->brotli;
  file.size = found->brotli ? found->size : found->body.size();
  file.stored = std::make_shared<const std::string>(std::move(found->body));
  if (!file.brotli) file.plain = file.stored;
  return &files_.emplace(std::string(path), std::move(file)).first->second;
}

Result<std::shared_ptr<const std::string>> PageFiles::plain(File& file) {
  if (file.plain) return file.plain;
  TVL_TRY_ASSIGN(std::string body, brotli_decompress(*file.stored, file.size));
  file.plain = std::make_shared<const std::string>(std::move(body));
  return file.plain;
}

Response PageFiles::serve(const Request& req) {
  const bool page = req.path == "/" || req.path == "/index.html";
  const std::string_view path =
      req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(1);
  File* file = find(path);
  if (file == nullptr) return error_response(404, "not found");
  Response res;
  if (file->brotli && accepts_brotli(req.header("Accept-Encoding"))) {
    res.set_header("Content-Encoding", "br");
    res.body = file->stored;
  } else {
    auto body = plain(*file);
    if (!body) return error_response(500, "asset " + std::string(path) + ": " + body.error().outer());
    res.body = *body;
  }
  if (file->brotli) res.set_header("Vary", "Accept-Encoding");
  res.set_header("Content-Security-Policy", policy_);
  res.set_header("X-Content-Type-Options", "nosniff");
  if (page) {
    // The page must pick up a new build at once; the assets carry their hash in the name.
    res.set_header("Cache-Control", "no-cache");
    // No other page may frame it and make the user click in it.
    res.set_header("X-Frame-Options", "DENY");
    // The page's address holds the token: it goes nowhere else.
    res.set_header("Referrer-Policy", "no-referrer");
  }
  // A Range header is ignored: the whole file goes out with 200.
  res.set_header("Content-Type", file->mime_type);
  return res;
}

}  // namespace tvl::platform::bridge
