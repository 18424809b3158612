/*
 * Turns registry values kept in a JSON document into files under the user's configuration folder.
 * The native-messaging host key of a listed browser becomes a symbolic link to the manifest, and a
 * Run key value becomes an autostart desktop entry. effect_place maps a key and value name to a
 * relative place, effect_for builds the file content from the value data, and effects_of gathers
 * both over the whole registry. apply_effects compares two such collections and writes or removes
 * only the places that changed or were forced, refusing to overwrite a file that holds neither the
 * old nor the new content. The command-line splitter and the Exec quoting turn a Windows command
 * line into a desktop entry's Exec value.
 */
#include "linux_effects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace tvl::reg {
namespace {

// Keys are compared after ascii_lower, so these constants are written in lower case.
constexpr std::string_view SOFTWARE_PREFIX = "hkcu\\software\\";
constexpr std::string_view HOSTS_PART = "\\nativemessaginghosts\\";
constexpr std::string_view RUN_KEY = "hkcu\\software\\microsoft\\windows\\currentversion\\run";

// Registry path of each browser and the folder below the configuration folder where it reads
// user-level native-messaging hosts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> BROWSER_FOLDERS = {{
    {"google\\chrome", "google-chrome"},
    {"microsoft\\edge", "microsoft-edge"},
    {"chromium", "chromium"},
    {"BraveSoftware\\Brave-Browser", "BraveSoftware/Brave-Browser"},
    {"vivaldi", "vivaldi"},
}};

// Any "..", even inside a name such as "a..b", is refused along with slashes, so a name can never
// leave its folder.
Status check_file_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name == "." || text::has_control_character(name)) {
    return fail("\"" + std::string(name) + "\" cannot be used as a file name");
  }
  return {};
}

std::string system_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Far more than a desktop entry or a manifest takes.
constexpr std::size_t MAX_EFFECT_BYTES = 1024 * 1024;

// The text of a regular file at `path` (not through a link, never waiting on a FIFO), or none.
std::optional<std::string> read_regular_file(const fs::path& path) {
  auto text = files::read_regular(path, MAX_EFFECT_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The folders of the configuration folder that hold the effects are the user's alone, as the
// base-directory rules ask of folders made there; the umask does not widen them.
constexpr mode_t EFFECT_FOLDER_MODE = 0700;
// Desktop entries are read by the session as the user; they hold no secret.
constexpr mode_t DESKTOP_ENTRY_MODE = 0644;

std::optional<std::string> link_target(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself; a missing path or an error gives a status that is not
  // a link, so the result is none.
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  auto target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Whether the place holds exactly what the effect puts there.
bool holds(const fs::path& path, const Effect& effect) {
  if (effect.kind == Effect::Kind::link) return link_target(path) == effect.content;
  // A missing, non-regular or oversized file reads as none, which never equals the content, so
  // such a place never holds a desktop entry.
  return read_regular_file(path) == effect.content;
}

bool place_is_empty(const fs::path& path) {
  std::error_code ec;
  // A dangling link still counts as occupied, and so does a place whose status cannot be read.
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Puts the effect in place through a fresh temporary name and a rename, so the place never holds
// half a file and a link planted at the temporary name is not followed.
Status place(const fs::path& path, const Effect& effect) {
  if (const auto err = files::create_folders(path.parent_path(), EFFECT_FOLDER_MODE))
    return fail(Error(err.message()).context("create " + path.parent_path().string()));
  if (effect.kind == Effect::Kind::desktop_entry) {
    if (const auto err = files::replace_file(path, effect.content, {.mode = DESKTOP_ENTRY_MODE}))
      return fail(err.message());
    return {};
  }
  // Short whatever the place's name; the registry lock keeps other runs away from it.
  const fs::path tmp = path.parent_path() / (".tvl-link-" + std::to_string(::getpid()) + ".tmp");
  ::unlink(tmp.c_str());
  if (::symlink(effect.content.c_str(), tmp.c_str()) != 0) return fail(system_message(errno));
  // rename replaces whatever is at the place in one step; on failure the temporary link is removed
  // so nothing is left behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may change it.
    const int error = errno;
    ::unlink(tmp.c_str());
    return fail(system_message(error));
  }
  return {};
}

bool needs_quotes(std::string_view word) {
  // An empty word is quoted as well, so it stays a word.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  return word.empty() || word.find_first_of(reserved) != std::string_view::npos;
}

std::string desktop_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Example: "C:\a" becomes "C:\\a", and a leading space becomes "\s".
    if (c == '\\') out += '\\';
    out += c;
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string desktop_entry_text(std::string_view name, const std::vector<std::string>& words) {
  return "[Desktop Entry]\nType=Application\nName=" + desktop_string(name) +
         "\nExec=" + desktop_exec_value(words) + "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace

Result<fs::path> config_home() {
  // Only absolute values count; a relative XDG_CONFIG_HOME falls through to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home) / ".config";
  return fail("neither XDG_CONFIG_HOME nor HOME names the configuration folder");
}

Result<std::optional<fs::path>> effect_place(std::string_view canonical_key, std::string_view value_name) {
  // Example: "HKCU\Software\Google\Chrome\NativeMessagingHosts\com.x.y" gives browser
  // "google\chrome" and the place google-chrome/NativeMessagingHosts/com.x.y.json.
  const std::string key = text::ascii_lower(canonical_key);
  if (key == RUN_KEY) {
    // The Run key's default value has no effect.
    if (value_name.empty()) return std::nullopt;
    TVL_TRY(check_file_name(value_name));
    return fs::path("autostart") / (std::string(value_name) + ".desktop");
  }
  // A host key acts only through its default value.
  if (!value_name.empty() || !key.starts_with(SOFTWARE_PREFIX)) return std::nullopt;
  const std::size_t hosts = key.find(HOSTS_PART, SOFTWARE_PREFIX.size());
  if (hosts == std::string::npos) return std::nullopt;
  const std::string browser = key.substr(SOFTWARE_PREFIX.size(), hosts - SOFTWARE_PREFIX.size());
  // The index found in the lowered key fits canonical_key because ascii_lower keeps the length,
  // and the name keeps its original case.
  const std::string_view name = canonical_key.substr(hosts + HOSTS_PART.size());
  if (name.find('\\') != std::string_view::npos) return std::nullopt;  // a deeper subkey
  for (const auto& [path, folder] : BROWSER_FOLDERS) {
    if (text::ascii_lower(path) != browser) continue;
    TVL_TRY(check_file_name(name));
    return fs::path(folder) / "NativeMessagingHosts" / (std::string(name) + ".json");
  }
  return std::nullopt;
}

Result<Effect> effect_for(const fs::path& place, std::string_view data) {
  if (text::has_control_character(data)) return fail("the value holds control characters");
  // Only Run key places end in .desktop, so the extension chooses the kind.
  if (place.extension() == ".desktop") {
    auto words = split_windows_command_line(data);
    // A line such as `""` yields an empty program name and is refused.
    if (words.empty() || words.front().empty()) return fail("the command line names no program");
    return Effect{Effect::Kind::desktop_entry, desktop_entry_text(place.stem().string(), words)};
  }
  if (data.empty() || data.front() != '/')
    return fail("the manifest path \"" + std::string(data) + "\" is not absolute");
  return Effect{Effect::Kind::link, std::string(data)};
}

Effects effects_of(const json::Json& registry) {
  Effects out;
  if (!registry.is_object()) return out;
  for (const auto& [key, values] : registry.items()) {
    if (!values.is_object()) continue;
    for (const auto& [name, value] : values.items()) {
      auto where = effect_place(key, name);
      // A value whose name cannot be a file name, that has no place, or that is not an object is
      // skipped.
      if (!where || !*where || !value.is_object()) continue;
      const auto data = value.find("data");
      if (data == value.end() || !data->is_string()) continue;
      auto effect = effect_for(**where, data->get<std::string>());
      // When two keys lead to the same place, the later one overwrites the earlier.
      if (effect) out[**where] = std::move(*effect);
    }
  }
  return out;
}

Status apply_effects(const Effects& before, const Effects& after, const std::vector<fs::path>& force) {
  // The changed places are the forced ones plus every place that appears, disappears or differs
  // between the two collections.
  std::set<fs::path> changed(force.begin(), force.end());
  for (const auto& [where, effect] : before) {
    auto it = after.find(where);
    if (it == after.end() || it->second != effect) changed.insert(where);
  }
  for (const auto& [where, effect] : after) {
    if (!before.contains(where)) changed.insert(where);
  }
  if (changed.empty()) return {};
  TVL_TRY_ASSIGN(fs::path config, config_home());

  // Every place is checked before any is changed, so a refusal leaves all of them as they were.
  for (const auto& where : changed) {
    auto wanted = after.find(where);
    // Places being removed need no check; removal below happens only when the old content is still
    // there.
    if (wanted == after.end()) continue;
    const fs::path path = config / where;
    auto old = before.find(where);
    if (place_is_empty(path) || holds(path, wanted->second) ||
        (old != before.end() && holds(path, old->second)))
      continue;
    return fail(path.string() + " holds a file that was not written here; it is left alone");
  }
  for (const auto& where : changed) {
    const fs::path path = config / where;
    auto wanted = after.find(where);
    if (wanted != after.end()) {
      // A place that already holds the wanted content is left untouched.
      if (!holds(path, wanted->second))
        TVL_TRY(with_context(place(path, wanted->second), "write " + path.string()));
      continue;
    }
    auto old = before.find(where);
    // ENOENT is tolerated, since the file may vanish between the check and the unlink.
    if (old != before.end() && holds(path, old->second) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error(system_message(errno)).context("remove " + path.string()));
    }
  }
  return {};
}

std::optional<std::string> link_place_content(const fs::path& config, const fs::path& place) {
  const fs::path path = config / place;
  // A link reports its target, anything else reports its own path, and an empty place reports
  // none.
  if (auto target = link_target(path)) return target;
  if (place_is_empty(path)) return std::nullopt;
  return path.string();
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size() && blank(line[i])) ++i;
  // A line of blanks alone gives no words.
  if (i == line.size()) return words;
  // The program name: quotes only delimit it, backslashes are taken as they are.
  std::string program;
  bool quoted = false;
  // Example: `"C:\Program Files\a.exe" -x` gives the program C:\Program Files\a.exe with its
  // backslashes kept.
  for (; i < line.size() && (quoted || !blank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  words.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    bool in_quotes = false;
    std::size_t backslashes = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      // Backslashes are only counted here, because their meaning depends on whether a quote
      // follows them.
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Example: three backslashes then a quote give one backslash and a literal quote; two give
        // one backslash and toggle quoting.
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          ++i;
        } else {
          in_quotes = !in_quotes;
        }
        backslashes = 0;
        continue;
      }
      // Backslashes that are not followed by a quote are kept as they are.
      word.append(backslashes, '\\');
      backslashes = 0;
      if (blank(c) && !in_quotes) break;
      word += c;
    }
    // Backslashes at the very end of the line are kept as well.
    word.append(backslashes, '\\');
    words.push_back(std::move(word));
  }
  return words;
}

std::string desktop_exec_value(const std::vector<std::string>& words) {
  std::string exec;
  for (const auto& word : words) {
    if (!exec.empty()) exec += ' ';
    std::string quoted;
    if (needs_quotes(word)) {
      quoted += '"';
      for (char c : word) {
        // Inside double quotes the Exec rules require these four characters to be escaped.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += '"';
    } else {
      quoted = word;
    }
    // A literal percent sign would start a field code.
    for (char c : quoted) {
      exec += c;
      if (c == '%') exec += '%';
    }
  }
  // The string escaping doubles every backslash once more, for example the word a b\c becomes "a
  // b\\c" and then "a b\\\\c".
  return desktop_string(exec);
}

}  // namespace tvl::reg
