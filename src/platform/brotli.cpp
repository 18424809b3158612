#include <brotli/decode.h>

#include <cstdint>

#include "platform/embedded_assets.hpp"

namespace tvl::platform {

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = expected_size;
  auto result =
      BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that would need more room than the stated size is as broken as a short one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return fail("brotli stream is corrupt or longer than expected");
  if (decoded != expected_size) return fail("brotli stream is shorter than expected");
  return out;
}

}  // namespace tvl::platform
