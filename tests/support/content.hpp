#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tvl::test {

// Deterministic test content: the byte at `offset` of the resource with `seed`. Any range of it
// can be produced on its own, so servers never store files and tests check downloads by digest.
std::uint8_t content_byte(std::uint64_t seed, std::uint64_t offset);
void fill_content(std::uint64_t seed, std::uint64_t offset, std::span<char> out);
std::string content_range(std::uint64_t seed, std::uint64_t offset, std::size_t length);

// The seed a server uses for a path when its route sets none.
std::uint64_t seed_for_path(std::string_view path);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view data);
// Digest of the first `size` bytes of the content with `seed`.
std::string content_sha256(std::uint64_t seed, std::uint64_t size);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();

 private:
  void* ctx_;
};

// SHA-256 of a file, or an empty text when it cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace tvl::test
