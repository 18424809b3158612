/*
 * Produces reproducible pseudo-random bytes for any seed and offset without storing them, and
 * computes SHA-256 digests through OpenSSL. Each aligned 8-byte word depends only on the seed and
 * the word index, so any range can be produced on its own. fill_content writes whole words and
 * handles single bytes only at unaligned edges. content_sha256 streams such content through Sha256
 * in 1 MiB buffers, giving the digest a downloaded file should match.
 */
#include "support/content.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace tvl::test {

namespace {

// The word index sets a distinct starting value per word; three rounds of xor-shift and multiply
// then mix it.
std::uint64_t word_at(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint8_t content_byte(std::uint64_t seed, std::uint64_t offset) {
  // Byte k of a word is its bits 8k to 8k+7, so offset 11 is byte 3 of word 1.
  return static_cast<std::uint8_t>(word_at(seed, offset / 8) >> (8 * (offset % 8)));
}

void fill_content(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
  std::size_t i = 0;
  // With offset 5 and 20 bytes, 3 single bytes reach offset 8. Two whole words then cover offsets
  // 8 to 23, and the byte at offset 24 comes alone.
  while (i < out.size() && (offset + i) % 8 != 0) {
    out[i] = static_cast<char>(content_byte(seed, offset + i));
    ++i;
  }
  std::uint64_t index = (offset + i) / 8;
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = word_at(seed, index++);
    unsigned char bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(w >> (8 * b));
    std::memcpy(out.data() + i, bytes, 8);
  }
  for (; i < out.size(); ++i) out[i] = static_cast<char>(content_byte(seed, offset + i));
}

std::string content_range(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
  std::string s(length, '\0');
  fill_content(seed, offset, s);
  return s;
}

// Folds each byte in with xor, then multiply, so different paths usually get different seeds.
std::uint64_t seed_for_path(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the context without reinitialising it, so each object yields one digest.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::string content_sha256(std::uint64_t seed, std::uint64_t size) {
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t off = 0; off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    fill_content(seed, off, std::span<char>(buf.data(), n));
    h.update(std::string_view(buf.data(), n));
    off += n;
  }
  return h.hex_digest();
}

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string instead of a digest.
  if (!in) return {};
  Sha256 h;
  std::vector<char> buf(1 << 20);
  // The last read stops at end of file with fewer bytes; gcount still reports them, so they are
  // hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return h.hex_digest();
}

}  // namespace tvl::test
