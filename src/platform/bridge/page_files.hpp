#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/shell.hpp"

namespace tvl::platform::bridge {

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

  explicit PageFiles(AssetResolver resolve) : resolve_(std::move(resolve)) {}

  // The file at `path` (as the resolver takes it), or null.
  File* find(std::string_view path);

  // The file's body decompressed, made the first time.
  static Result<std::shared_ptr<const std::string>> plain(File& file);

 private:
  AssetResolver resolve_;
  // Only files that exist: as many as the resolver holds, under at most a few spellings each.
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace tvl::platform::bridge
