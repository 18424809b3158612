/*
 * Tests the host's decoding of base64 transfer chunks and its check of transfer ids. The decoder
 * is held to canonical text only. Each case either decodes to the given bytes or fails with the
 * exact decoder text behind the host's fixed prefix. A round-trip test feeds OpenSSL's
 * EVP_EncodeBlock output for lengths 0 to 69 back through the decoder. The last test lists which
 * ids validate_transfer_id returns unchanged.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "bin/tvl-native-host/host.hpp"
#include "support/content.hpp"

namespace tvl::native_host {
namespace {

// One table row: on success the result must equal `bytes`; otherwise the outer error must be the
// fixed prefix followed by `error`.
struct DecodeCase {
  std::string text;
  std::string bytes;  // when `error` is empty
  std::string error;  // the decoder's text
};

TEST(DecodeBase64Chunk, CanonicalTextOnly) {
  const std::vector<DecodeCase> cases = {
      {"", "", ""},
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QQ==", "A", ""},
      {"QUJDRA==", "ABCD", ""},
      {"QUJD+/8=", "ABC\xfb\xff", ""},
      {"QUI", "", "Invalid padding"},
      {"QQ", "", "Invalid padding"},
      {"QQ=", "", "Invalid padding"},
      {"QUJDQQ", "", "Invalid padding"},
      {"Q", "", "Invalid input length: 1"},
      {"QUJDR", "", "Invalid input length: 5"},
      {"QR==", "", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "", "Invalid last symbol 74, offset 2."},
      // A stray byte one past whole groups is reported before anything earlier in the text.
      {"QUJD\n", "", "Invalid symbol 10, offset 4."},
      {"!UJD\n", "", "Invalid symbol 10, offset 4."},
      {"QUJ\xc3\xa9", "", "Invalid symbol 169, offset 4."},
      {"QUJD QUJD", "", "Invalid symbol 32, offset 4."},
      {"QQ=A", "", "Invalid symbol 61, offset 2."},
      {"Q===", "", "Invalid symbol 61, offset 1."},
      {"=QUJ", "", "Invalid symbol 61, offset 0."},
      {"QUJD====", "", "Invalid symbol 61, offset 4."},
      {"QU=DQUJD", "", "Invalid symbol 61, offset 2."},
      {"QQ===", "", "Invalid symbol 61, offset 2."},
      {"QUJDQUJD\r\n", "", "Invalid symbol 13, offset 8."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_chunk(c.text);
    if (c.error.empty()) {
      // The streamed message is only built when the assertion fails, so r.error() is read only
      // when r holds an error.
      ASSERT_TRUE(r) << c.text << ": " << r.error().outer();
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().outer(), "invalid browser transfer chunk: " + c.error) << c.text;
    }
  }
}

TEST(DecodeBase64Chunk, ReversesAStandardEncoder) {
  for (std::size_t len = 0; len < 70; ++len) {
    std::string data = test::content_range(len + 1, 0, len);
    // Sized for EVP_EncodeBlock's output of 4 characters per started 3-byte group: len 4 gives 4 *
    // (6 / 3) = 8.
    std::string text(4 * ((len + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(len));
    // n counts the written characters without the trailing NUL, so the string holds just the
    // encoded text.
    text.resize(static_cast<std::size_t>(n));
    auto r = decode_base64_chunk(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, data) << "length " << len;
  }
}

// Judging by the cases, ids of 8 to 80 characters drawn from letters, digits, '-' and '_' pass. A
// passing id comes back unchanged; every other id gets the same fixed error.
TEST(ValidateTransferId, OnlyShortPlainNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcdefgh", true},
      {std::string(80, 'z'), true},
      {"A-b_0123", true},
      {"abcdefg", false},
      {std::string(81, 'z'), false},
      {"", false},
      {"abcd.efgh", false},
      {"abcd efgh", false},
      {"abcd\xc3\xa9"
       "fgh",
       false},
      {"abc/defgh", false},
      {"abc\\defgh", false},
      {"../../../etc/x", false},
      {"........", false},
  };
  for (const auto& [id, ok] : cases) {
    auto r = validate_transfer_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (ok) {
      EXPECT_EQ(*r, id);
    } else {
      EXPECT_EQ(r.error().outer(), "invalid browser transfer id") << id;
    }
  }
}

}  // namespace
}  // namespace tvl::native_host
