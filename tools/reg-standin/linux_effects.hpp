#pragma once

// What some registry keys do on Windows, done the Linux way: a browser's native-messaging host key
// puts a link to the manifest where that browser looks for user-level hosts, and a value of the
// Run key becomes an XDG autostart entry.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tvl::reg {

// One file the keys call for: a symbolic link to `content`, or a desktop entry whose text is `content`.
struct Effect {
  enum class Kind { link, desktop_entry };
  Kind kind = Kind::link;
  std::string content;
  bool operator==(const Effect&) const = default;
};

// Places relative to the user's configuration folder.
using Effects = std::map<std::filesystem::path, Effect>;

// The configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
Result<std::filesystem::path> config_home();

// The place that the key's default value (`NativeMessagingHosts\<name>` of a known browser) or the
// Run key's value `value_name` stands for; none for other keys. Fails for a name that cannot be a
// file name (empty, `.`, `..`, a slash or a control character).
Result<std::optional<std::filesystem::path>> effect_place(std::string_view canonical_key,
                                                          std::string_view value_name);

// The effect that value data gives at a place of effect_place; fails for data that cannot have
// it (a manifest path that is not absolute, a command line with control characters or no program).
Result<Effect> effect_for(const std::filesystem::path& place, std::string_view data);

// All effects of the keys in a registry (key -> value name -> {"type","data"}). Stored values that
// could not have an effect are passed over.
Effects effects_of(const json::Json& registry);

// Brings the places whose effect differs between `before` and `after`, and the places in `force`,
// to the state `after` asks for. A place is only replaced or removed while it holds what `before`
// put there (or already what `after` wants); anything else there is the user's and is left alone:
// removing then does nothing and placing fails.
// The configuration folder is only looked up when there is something to do.
Status apply_effects(const Effects& before, const Effects& after,
                     const std::vector<std::filesystem::path>& force);

// What is at a link place now: the link's target, or the place itself when something else is there.
std::optional<std::string> link_place_content(const std::filesystem::path& config,
                                              const std::filesystem::path& place);

// The words of a Windows command line as the C runtime splits them.
std::vector<std::string> split_windows_command_line(std::string_view line);

// The words as the value of a desktop entry's Exec key: quoted by the Exec rules, then escaped as a
// string value.
std::string desktop_exec_value(const std::vector<std::string>& words);

}  // namespace tvl::reg
