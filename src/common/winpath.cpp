/*
 * Splits Windows path text into a prefix, an optional root and name components, and joins paths by
 * Windows rules. parse_prefix recognizes drive, UNC, device and verbatim prefixes and reports how
 * many bytes each spans. parse uses that length to cut the rest into components, splitting on
 * either slash except after a verbatim prefix. file_name and join are both built on these two.
 */
#include "common/winpath.hpp"

#include <vector>

namespace tvl::winpath {
namespace {

bool is_verbatim_separator(char c) {
  return c == '\\';
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_drive(std::string_view s) {
  return s.size() >= 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Only the drive letter and colon, followed by a separator or nothing.
bool has_exact_drive(std::string_view s) {
  // Tested only after `\\?\`, so `\\?\C:\x` is a verbatim disk while `\\?\C:x` falls to the plain
  // verbatim case with the name `C:x`.
  return has_drive(s) && (s.size() == 2 || is_separator(s[2]));
}

// The component up to the next separator and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view s, bool verbatim) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (verbatim ? is_verbatim_separator(s[i]) : is_separator(s[i])) return {s.substr(0, i), s.substr(i + 1)};
  }
  return {s, {}};
}

// Matches `pattern` (written with backslashes) against `s`, where a slash also counts as a backslash.
bool starts_with_sep_insensitive(std::string_view s, std::string_view pattern, bool& saw_slash) {
  if (s.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = s[i] == '/' ? '\\' : s[i];
    if (c != pattern[i]) return false;
    if (s[i] == '/') saw_slash = true;
  }
  return true;
}

// The server, a backslash and the share, or the server alone when the share is empty: "srv" and
// "data" give 8.
std::size_t server_share_length(std::string_view server, std::string_view share) {
  return server.size() + (share.empty() ? 0 : 1 + share.size());
}

enum class Kind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
  Kind kind;
  std::string_view text;
};

struct Parsed {
  std::optional<Prefix> prefix;
  bool root = false;  // a separator right after the prefix
  std::vector<Component> rest;
};

Parsed parse(std::string_view path) {
  Parsed p;
  p.prefix = parse_prefix(path);
  const bool verbatim = p.prefix && p.prefix->verbatim();
  std::string_view tail = path.substr(p.prefix ? p.prefix->length : 0);
  // After a verbatim prefix only a backslash marks the root; elsewhere a slash does too.
  if (!tail.empty() && (verbatim ? is_verbatim_separator(tail[0]) : is_separator(tail[0]))) {
    p.root = true;
    tail.remove_prefix(1);
  }
  bool first = true;
  while (!tail.empty()) {
    auto [part, after] = next_component(tail, verbatim);
    const bool had_separator = part.size() < tail.size();
    tail = after;
    // Empty components from doubled or trailing separators are dropped, so `a\\b\` yields just a
    // and b.
    if (part.empty()) {
    } else if (part == ".") {
      // Outside verbatim paths a `.` counts only as the leading component of a relative path.
      const bool leading_relative = first && !p.root && !(p.prefix && p.prefix->kind != PrefixKind::Disk);
      // `.\x` keeps its `.`, but `x\.` and `C:\.` do not; `C:.` keeps it, since a drive without a
      // root is still relative.
      if (verbatim || leading_relative) p.rest.push_back({Kind::CurDir, part});
    } else if (part == "..") {
      // `..` is kept as written and never resolved here.
      p.rest.push_back({Kind::ParentDir, part});
    } else {
      p.rest.push_back({Kind::Normal, part});
    }
    first = false;
    if (!had_separator) break;
  }
  return p;
}

}  // namespace

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

std::optional<Prefix> parse_prefix(std::string_view path) {
  bool slash = false;
  // Two leading separators of either kind begin every prefix except the drive form.
  if (starts_with_sep_insensitive(path, "\\\\", slash)) {
    const std::string_view after_two = path.substr(2);
    bool verbatim_slash = slash;
    // A verbatim prefix is taken only when all four of its first bytes are backslashes: `//?/x`
    // and `\/?\x` fall through to the device and UNC tests.
    if (starts_with_sep_insensitive(after_two, "?\\", verbatim_slash) && !verbatim_slash) {
      std::string_view rest = path.substr(4);
      bool unc_slash = false;
      // `UNC\` must be upper case and written with a backslash; server and share after it split on
      // backslashes only, and an empty share leaves a prefix of `\\?\UNC\` plus the server.
      if (starts_with_sep_insensitive(rest, "UNC\\", unc_slash) && !unc_slash) {
        rest.remove_prefix(4);
        auto [server, after_server] = next_component(rest, true);
        auto [share, unused] = next_component(after_server, true);
        return Prefix{PrefixKind::VerbatimUnc, 8 + server_share_length(server, share)};
      }
      // Six bytes: the four of `\\?\` plus the drive letter and colon.
      if (has_exact_drive(rest)) return Prefix{PrefixKind::VerbatimDisk, 6};
      auto [name, unused] = next_component(rest, true);
      return Prefix{PrefixKind::Verbatim, 4 + name.size()};
    }
    bool device_slash = false;
    // A device prefix may use either slash, and its name ends at either one: `//./COM1` spans 8
    // bytes.
    if (starts_with_sep_insensitive(after_two, ".\\", device_slash)) {
      auto [name, unused] = next_component(path.substr(4), false);
      return Prefix{PrefixKind::DeviceNs, 4 + name.size()};
    }
    auto [server, after_server] = next_component(after_two, false);
    auto [share, unused] = next_component(after_server, false);
    // A plain UNC prefix needs both a server and a share; `\\srv` alone or `\\\x` has no prefix.
    if (!server.empty() && !share.empty())
      return Prefix{PrefixKind::Unc, 2 + server_share_length(server, share)};
    return std::nullopt;
  }
  if (has_drive(path)) return Prefix{PrefixKind::Disk, 2};
  return std::nullopt;
}

std::optional<std::string_view> file_name(std::string_view path) {
  const Parsed p = parse(path);
  // Works on parsed components, so a prefix or root never counts as a name, and `C:\a\..` has
  // none.
  if (p.rest.empty() || p.rest.back().kind != Kind::Normal) return std::nullopt;
  return p.rest.back().text;
}

std::string join(std::string_view base, std::string_view name) {
  const auto base_prefix = parse_prefix(base);
  const auto name_prefix = parse_prefix(name);
  const bool name_has_root = !name.empty() && is_separator(name[0]);

  // Any prefix in `name` (`\\x\y`, `C:\x`, even `C:x`) replaces `base`.
  if (name_prefix) return std::string(name);

  // With a verbatim base, `.` and `..` cannot stay in the text, so the two paths are merged
  // component by component. The name's `.` is dropped, and its `..` removes the last Normal
  // component but never the prefix or the root. A rooted name keeps only the prefix. `\\?\C:\a`
  // joined with `..\b` gives `\\?\C:\b`.
  if (base_prefix && base_prefix->verbatim() && !name.empty()) {
    Parsed b = parse(base);
    std::vector<Component> comps;
    comps.push_back({Kind::Prefix, base.substr(0, base_prefix->length)});
    if (b.root) comps.push_back({Kind::RootDir, "\\"});
    comps.insert(comps.end(), b.rest.begin(), b.rest.end());
    const Parsed n = parse(name);
    if (n.root) {
      comps.resize(1);
      comps.push_back({Kind::RootDir, "\\"});
    }
    for (const auto& c : n.rest) {
      if (c.kind == Kind::CurDir) continue;
      if (c.kind == Kind::ParentDir) {
        if (comps.back().kind == Kind::Normal) comps.pop_back();
        continue;
      }
      comps.push_back(c);
    }
    std::string out;
    bool need_sep = false;
    // A backslash goes before each component except a root, which is itself the backslash, and
    // none goes right after a root.
    for (const auto& c : comps) {
      if (need_sep && c.kind != Kind::RootDir) out += '\\';
      out.append(c.text);
      need_sep = c.kind != Kind::RootDir;
    }
    return out;
  }

  std::string out(base);
  if (name_has_root) {
    // `\x` keeps the drive or share of `base` and replaces the rest.
    out.resize(base_prefix ? base_prefix->length : 0);
  } else {
    const bool bare_drive = base_prefix && base_prefix->kind == PrefixKind::Disk && base.size() == 2;
    // A base that already ends in either slash gets no backslash added, so `C:/a/` and `b` give
    // `C:/a/b`.
    if (!out.empty() && !is_separator(out.back()) && !bare_drive) out += '\\';
  }
  out.append(name);
  return out;
}

}  // namespace tvl::winpath
