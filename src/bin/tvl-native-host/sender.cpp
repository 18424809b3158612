/*
 * Works out which Chromium-family browser sent a native message. The first choice is the host's
 * own process ancestry, walked upward through a process snapshot and matched against known
 * executable names; detect_parent_browser computes this once, and the result is passed into
 * read_sender_info for every message. Without it, read_sender_info falls back to the message's
 * browser_id field when it names a known browser, and then to marker and product-token searches in
 * its source text.
 */
#include <array>
#include <unordered_map>
#include <utility>

#include "bin/tvl-native-host/host.hpp"
#include "common/text.hpp"

namespace tvl::native_host {
namespace {

struct NameRule {
  std::string_view name;
  std::string_view browser;
};
// Matched against a trimmed, lowercased executable name; bare and .exe forms are listed
// separately, and Chromium and Opera GX fold into the chrome and opera ids.
constexpr std::array<NameRule, 13> PROCESS_NAMES = {{
    {"brave", "brave"},
    {"brave.exe", "brave"},
    {"msedge", "edge"},
    {"msedge.exe", "edge"},
    {"vivaldi", "vivaldi"},
    {"vivaldi.exe", "vivaldi"},
    {"opera", "opera"},
    {"opera.exe", "opera"},
    {"opera_gx.exe", "opera"},
    {"chrome", "chrome"},
    {"chrome.exe", "chrome"},
    {"chromium", "chrome"},
    {"chromium.exe", "chrome"},
}};

// A browser_id from the message is accepted only when, trimmed and lowercased, it equals one of
// these; anything else, such as chromium, falls through to the source search.
constexpr std::array<std::string_view, 5> MESSAGE_BROWSER_IDS = {"edge", "brave", "opera", "chrome",
                                                                 "vivaldi"};

// Tried in order; product tokens of Chromium's relatives come before "chrome/", which they all carry.
struct SourceRule {
  std::string_view marker;
  std::string_view token;
  std::string_view browser;
};
// Each rule matches on its marker or its token, so an earlier rule's token beats a later rule's
// marker: a source holding tvl-extension:chrome: and edg/ is reported as edge.
constexpr std::array<SourceRule, 5> SOURCE_RULES = {{
    {"tvl-extension:brave:", " brave/", "brave"},
    {"tvl-extension:edge:", "edg/", "edge"},
    {"tvl-extension:vivaldi:", "vivaldi/", "vivaldi"},
    {"tvl-extension:opera:", "opr/", "opera"},
    {"tvl-extension:chrome:", "chrome/", "chrome"},
}};

}  // namespace

// Gives nothing for a non-object message or for a key that is absent or not a string, so callers
// can apply their own defaults.
std::optional<std::string> string_field(const Json& message, std::string_view key) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> browser_for_process_name(std::string_view name) {
  // For example " Chrome.EXE " becomes chrome.exe and maps to chrome; the comparison is exact, so
  // opera_gx without .exe finds nothing.
  std::string key = text::ascii_lower(text::trim_unicode_space(name));
  for (const auto& rule : PROCESS_NAMES) {
    if (rule.name == key) return std::string(rule.browser);
  }
  return std::nullopt;
}

std::optional<std::string> browser_in_ancestry(const std::vector<platform::ProcessEntry>& processes,
                                               std::uint32_t self) {
  // A later entry for the same id replaces an earlier one.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::string_view>> by_pid;
  for (const auto& p : processes) by_pid[p.pid] = {p.parent_pid, p.exe_name};
  std::uint32_t current = self;
  // Each step looks up the current process's parent and tests that parent's name, so the host's
  // own name is never matched; the depth limit also ends cycles longer than one process.
  for (int step = 0; step < PROCESS_TREE_MAX_DEPTH; ++step) {
    auto me = by_pid.find(current);
    if (me == by_pid.end()) return std::nullopt;
    std::uint32_t parent = me->second.first;
    auto up = by_pid.find(parent);
    if (up == by_pid.end()) return std::nullopt;
    if (auto browser = browser_for_process_name(up->second.second)) return browser;
    // A parent id of 0, or a process listed as its own parent, ends the walk after that parent's
    // name has been tested.
    if (parent == 0 || parent == current) return std::nullopt;
    current = parent;
  }
  return std::nullopt;
}

std::optional<std::string> detect_parent_browser() {
  auto processes = platform::snapshot_processes();
  // Without a process snapshot the sender is identified from the message alone.
  if (!processes) return std::nullopt;
  return browser_in_ancestry(*processes, platform::current_process_id());
}

SenderInfo read_sender_info(const Json& message, const std::optional<std::string>& parent_browser) {
  SenderInfo info;
  info.source = string_field(message, "source");
  info.extension_id = string_field(message, "extension_id").value_or(std::string(DEFAULT_EXTENSION_ID));
  info.extension_version = string_field(message, "extension_version");
  // The parent process outranks anything the message claims about its browser.
  if (parent_browser) {
    info.browser_id = parent_browser;
    return info;
  }
  if (auto id = string_field(message, "browser_id")) {
    std::string key = text::ascii_lower(text::trim_unicode_space(*id));
    for (auto known : MESSAGE_BROWSER_IDS) {
      if (known == key) {
        info.browser_id = key;
        return info;
      }
    }
  }
  if (info.source) {
    // Lowercasing first lets markers and tokens such as Edg/ match in any case.
    std::string lowered = text::ascii_lower(*info.source);
    for (const auto& rule : SOURCE_RULES) {
      if (lowered.find(rule.marker) != std::string::npos || lowered.find(rule.token) != std::string::npos) {
        info.browser_id = std::string(rule.browser);
        return info;
      }
    }
  }
  return info;
}

}  // namespace tvl::native_host
