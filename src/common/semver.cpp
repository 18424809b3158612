/*
 * Parses, prints and orders Semantic Versioning versions. parse moves one string_view cursor
 * through the text: take_number and take_dot read the three numbers, then take_identifiers reads
 * the optional pre-release and build lists, each helper consuming what it read and failing with a
 * message that describe builds from the first unread character. compare orders the three numbers,
 * then the pre-release and build lists; identifiers made only of digits are compared by value as
 * strings, so they have no length limit.
 */
#include "common/semver.hpp"

#include <limits>

namespace tvl::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The characters an identifier may hold: ASCII letters, digits and the hyphen.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::string describe(std::string_view rest) {
  // The first unread character, or the end, names what went wrong: for "1.2.x" take_number gives
  // "unexpected character 'x' while parsing patch version number".
  if (rest.empty()) return "unexpected end of input";
  return "unexpected character '" + std::string(1, rest.front()) + "'";
}

// One number and what follows it; `what` names the part in messages.
Result<std::uint64_t> take_number(std::string_view& rest, std::string_view what) {
  if (rest.empty() || !is_digit(rest.front()))
    return fail(describe(rest) + " while parsing " + std::string(what));
  // A lone '0' is accepted, but "01" is refused before any digit is read.
  if (rest.front() == '0' && rest.size() > 1 && is_digit(rest[1]))
    return fail("invalid leading zero in " + std::string(what));
  std::uint64_t value = 0;
  while (!rest.empty() && is_digit(rest.front())) {
    const auto d = static_cast<std::uint64_t>(rest.front() - '0');
    // value * 10 + d stays within range exactly when value <= (max - d) / 10: with d = 5 the bound
    // is 1844674407370955161, which yields the maximum itself, while with d = 6 the bound drops to
    // ...160 and the same value is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return fail("value of " + std::string(what) + " is too large");
    value = value * 10 + d;
    rest.remove_prefix(1);
  }
  return value;
}

Status take_dot(std::string_view& rest, std::string_view after) {
  if (rest.empty() || rest.front() != '.')
    return fail(describe(rest) + " after " + std::string(after) + ", expected '.'");
  rest.remove_prefix(1);
  return {};
}

// Dot-separated identifiers up to '+' (pre-release) or the end.
Result<std::vector<std::string>> take_identifiers(std::string_view& rest, std::string_view what,
                                                  bool numeric_without_leading_zero) {
  std::vector<std::string> ids;
  for (;;) {
    std::size_t n = 0;
    while (n < rest.size() && is_ident_char(rest[n])) ++n;
    const std::string_view id = rest.substr(0, n);
    // An empty segment is either a stray character, reported as such, or a missing part, as in
    // "1.0.0-" or "1.0.0-a..b".
    if (id.empty()) {
      if (n < rest.size() && rest[n] != '.' && rest[n] != '+')
        return fail(describe(rest.substr(n)) + " while parsing " + std::string(what));
      return fail("empty identifier segment in " + std::string(what));
    }
    // Only pre-release identifiers refuse "01"; build metadata keeps it, and "0a" passes either
    // way since it is not all digits.
    if (numeric_without_leading_zero && id.size() > 1 && id.front() == '0' && all_digits(id))
      return fail("invalid leading zero in " + std::string(what));
    ids.emplace_back(id);
    rest.remove_prefix(n);
    // Any character but '.' ends the list and stays in rest: '+' starts build metadata, anything
    // else fails in parse's end check.
    if (rest.empty() || rest.front() != '.') return ids;
    rest.remove_prefix(1);
  }
}

// Two digit strings by value, without overflow.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer digit string is the larger number, and equal lengths
  // compare as text, which for digits is by value: "9" < "10" by length, "12" < "19" by text.
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // When either side has no pre-release, the side without one is greater, as 1.0.0 > 1.0.0-rc.1;
  // when both have none they are equal.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // none is greater than some
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn)
      c = compare_numeric(a[i], b[i]);
    else if (an != bn)
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = compare_bytes(a[i], b[i]);
    if (c != 0) return c;
  }
  // All shared identifiers equal: the longer list is greater, so 1.0.0-a < 1.0.0-a.1.
  return a.size() <=> b.size();
}

// Unlike compare_pre, an empty list is just shorter and so less, and equal numeric values are told
// apart by length, so "1" < "01".
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = compare_numeric(a[i], b[i]);
      // Equal values: the longer text has more leading zeros.
      if (c == 0) c = a[i].size() <=> b[i].size();
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_bytes(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view rest = text;
  Version v;
  TVL_TRY_ASSIGN(v.major, take_number(rest, "major version number"));
  TVL_TRY(take_dot(rest, "major version number"));
  TVL_TRY_ASSIGN(v.minor, take_number(rest, "minor version number"));
  TVL_TRY(take_dot(rest, "minor version number"));
  TVL_TRY_ASSIGN(v.patch, take_number(rest, "patch version number"));
  // A '-' right after the patch number starts the pre-release, whose identifiers stop at '+' or
  // the end.
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    TVL_TRY_ASSIGN(v.pre, take_identifiers(rest, "pre-release identifier", true));
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    TVL_TRY_ASSIGN(v.build, take_identifiers(rest, "build metadata", false));
  }
  // Anything left, such as a trailing blank or a second '+', is refused.
  if (!rest.empty()) return fail(describe(rest) + " after the version, expected the end of input");
  return v;
}

std::string to_string(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  const auto join = [&s](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // '-' goes before the first pre-release identifier, '+' before the first build one and '.'
      // between the rest, while an empty list adds nothing: pre {rc, 1} and build {5} give
      // 1.2.3-rc.1+5, the text parse read.
      s += i == 0 ? lead : '.';
      s += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return s;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  // The three numbers first, then pre-release precedence, and only on a full tie the build
  // metadata.
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  return compare_build(a.build, b.build);
}

}  // namespace tvl::semver
