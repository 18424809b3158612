#include "platform/bridge/page_files.hpp"

#include "platform/embedded_assets.hpp"

namespace tvl::platform::bridge {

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

}  // namespace tvl::platform::bridge
