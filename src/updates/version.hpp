#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvl::updates {

// A Semantic Versioning 2.0.0 version, identifiers kept as written.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  bool operator==(const SemVer&) const = default;
};

// The whole text must be a version: no blanks, no "v" in front. Fails with a message that says
// what is wrong where.
Result<SemVer> parse_semver(std::string_view text);

// major.minor.patch[-pre][+build]
std::string to_string(const SemVer& v);

// SemVer precedence, then build metadata, which counts here: without any is less than with,
// numeric identifiers by value (more leading zeros greater on a tie) and below the others.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace tvl::updates
