#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvl::semver {

// A Semantic Versioning 2.0.0 version, identifiers kept as written.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// The whole text must be a version: no blanks, no "v" in front. Fails with a message that says
// what is wrong where.
Result<Version> parse(std::string_view text);

// major.minor.patch[-pre][+build]
std::string to_string(const Version& v);

// Precedence by Semantic Versioning 2.0.0, then build metadata, which counts here: without any is
// less than with, numeric identifiers by value (more leading zeros greater on a tie) and below
// the others. The update check offers 1.0.7+1 over 1.0.7 by it; against a minimum without build
// metadata, such as the extension's, a build part can only raise a version.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tvl::semver
