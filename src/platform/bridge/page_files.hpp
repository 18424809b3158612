#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/bridge/message.hpp"
#include "platform/shell.hpp"

namespace tvl::platform::bridge {

// Whether an Accept-Encoding header value admits brotli ("br", or "*", without a weight of 0).
bool accepts_brotli(std::string_view accept_encoding);

// The page's files as the bridge serves them: each looked up once, and decompressed at most once,
// so that a request costs nothing that grows with a file's size. For one thread.
class PageFiles {
 public:
  struct File {
    std::string mime_type;
    // As stored: brotli-compressed when `brotli`.
    std::shared_ptr<const std::string> stored;
    bool brotli = false;
    std::size_t size = 0;
    // The decompressed form, once a client has needed it.
    std::shared_ptr<const std::string> plain;
  };

  // `policy`: the window's content-security policy, which the bridge forbids framing in as well.
  explicit PageFiles(AssetResolver resolve, std::string_view policy = {});

  // The file at `path` (as the resolver takes it), or null.
  File* find(std::string_view path);

  // The file's body decompressed, made the first time.
  static Result<std::shared_ptr<const std::string>> plain(File& file);

  // The answer to a GET or HEAD of the page ("/" is index.html) or one of its files.
  Response serve(const Request& req);

 private:
  AssetResolver resolve_;
  std::string policy_;
  // Only files that exist: as many as the resolver holds, under at most a few spellings each.
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace tvl::platform::bridge
