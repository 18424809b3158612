// tvl-reg: the part of reg.exe's command grammar the application uses (ADD, DELETE and QUERY with
// /v, /ve, /t, /d and /f), kept in "registry.json" in the data directory. Exit code 0 on success,
// 1 otherwise, as reg.exe does. Keys that act on Windows act here too (see linux_effects.hpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "linux_effects.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"

namespace fs = std::filesystem;
using tvl::json::Json;
using tvl::text::ascii_lower;

namespace {

constexpr const char* INVALID_SYNTAX = "ERROR: Invalid syntax.";
constexpr const char* NOT_FOUND = "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* DONE = "The operation completed successfully.";

struct Command {
  std::string op;
  std::string key;
  std::optional<std::string> value_name;  // "" for the default value (/ve)
  bool all_values = false;                // /va
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool force = false;
};

// "HKEY_CURRENT_USER\a\b\" -> "HKCU\a\b"; empty when the root is not one of the hives.
std::string canonical_key(std::string key) {
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  auto slash = key.find('\\');
  std::string root = ascii_lower(key.substr(0, slash));
  std::string rest = slash == std::string::npos ? "" : key.substr(slash);
  static const std::vector<std::pair<std::string, std::string>> roots = {
      {"hkcu", "HKCU"}, {"hkey_current_user", "HKCU"},  {"hklm", "HKLM"}, {"hkey_local_machine", "HKLM"},
      {"hkcr", "HKCR"}, {"hkey_classes_root", "HKCR"},  {"hku", "HKU"},   {"hkey_users", "HKU"},
      {"hkcc", "HKCC"}, {"hkey_current_config", "HKCC"}};
  for (const auto& [alias, name] : roots) {
    if (root == alias) return name + rest;
  }
  return "";
}

std::string long_root(const std::string& key) {
  static const std::vector<std::pair<std::string, std::string>> names = {{"HKCU", "HKEY_CURRENT_USER"},
                                                                         {"HKLM", "HKEY_LOCAL_MACHINE"},
                                                                         {"HKCR", "HKEY_CLASSES_ROOT"},
                                                                         {"HKU", "HKEY_USERS"},
                                                                         {"HKCC", "HKEY_CURRENT_CONFIG"}};
  auto slash = key.find('\\');
  std::string root = key.substr(0, slash);
  for (const auto& [s, l] : names) {
    if (root == s) return l + (slash == std::string::npos ? "" : key.substr(slash));
  }
  return key;
}

std::optional<Command> parse(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Command c;
  c.op = ascii_lower(argv[1]);
  if (c.op != "add" && c.op != "delete" && c.op != "query") return std::nullopt;
  c.key = canonical_key(argv[2]);
  if (c.key.empty()) return std::nullopt;
  for (int i = 3; i < argc; ++i) {
    std::string sw = ascii_lower(argv[i]);
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (sw == "/v") {
      if (c.value_name || c.all_values) return std::nullopt;
      auto v = next();
      if (!v) return std::nullopt;
      c.value_name = *v;
    } else if (sw == "/ve") {
      if (c.value_name || c.all_values) return std::nullopt;
      c.value_name = "";
    } else if (sw == "/va" && c.op == "delete") {
      if (c.value_name || c.all_values) return std::nullopt;
      c.all_values = true;
    } else if (sw == "/t" && c.op == "add") {
      if (c.type) return std::nullopt;
      c.type = next();
      if (!c.type) return std::nullopt;
      static const std::vector<std::string> types = {
          "REG_SZ", "REG_MULTI_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_QWORD", "REG_BINARY", "REG_NONE"};
      std::string up = *c.type;
      std::ranges::transform(up, up.begin(),
                             [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      if (std::ranges::find(types, up) == types.end()) return std::nullopt;
      c.type = up;
    } else if (sw == "/d" && c.op == "add") {
      if (c.data) return std::nullopt;
      c.data = next();
      if (!c.data) return std::nullopt;
    } else if (sw == "/f" && c.op != "query") {
      if (c.force) return std::nullopt;
      c.force = true;
    } else {
      return std::nullopt;
    }
  }
  return c;
}

// Without /f reg.exe asks on its standard input; anything but a yes cancels.
bool confirmed(const Command& c, const std::string& question) {
  if (c.force) return true;
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = ascii_lower(answer);
  return answer == "y" || answer == "yes";
}

// Far more than the keys of the integration ever take.
constexpr std::size_t MAX_REGISTRY_BYTES = 4 * 1024 * 1024;

// The registry file, locked for the whole run so that concurrent runs do not lose changes.
class Store {
 public:
  bool open(std::string& error) {
    auto base = tvl::platform::local_app_data_folder();
    if (!base) {
      error = base.error().full();
      return false;
    }
    dir_ = *base / "Tovrel" / "TVL";
    if (auto made = tvl::platform::create_private_folders(dir_); !made) {
      error = made.error().full();
      return false;
    }
    // Never through a link (a dangling one would create its target) nor a FIFO.
    auto lock = tvl::files::open_regular(dir_ / "registry.json.lock", O_RDWR | O_CREAT, 0600);
    if (lock) lock_fd_ = lock->release();
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
      error = "cannot lock the registry file";
      return false;
    }
    struct stat st {};
    if (::lstat((dir_ / "registry.json").c_str(), &st) != 0 && errno == ENOENT) {
      root_ = Json::object();
      return true;
    }
    // Never a blocking open nor an endless read: a FIFO or a device there is no registry.
    auto text = tvl::platform::read_regular_file(dir_ / "registry.json", MAX_REGISTRY_BYTES);
    if (!text) {
      error = "cannot read registry.json: " + text.error().full();
      return false;
    }
    auto parsed = tvl::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) {
      // Never overwrite a damaged file: its keys would be lost.
      error = "registry.json is damaged";
      return false;
    }
    root_ = std::move(*parsed);
    return true;
  }

  bool save(std::string& error) {
    // The keys of every browser live in this one file: it is whole on disk before a run ends.
    const tvl::files::ReplacePolicy policy{.mode = tvl::platform::PRIVATE_FILE_MODE, .durable = true};
    if (const auto err =
            tvl::files::replace_file(dir_ / "registry.json", tvl::json::dump_pretty(root_) + '\n', policy)) {
      error = "cannot write the registry file: " + err.message();
      return false;
    }
    return true;
  }

  // Keys and value names compare without regard to case, as in the registry.
  Json* find_key(const std::string& key) {
    std::string want = ascii_lower(key);
    for (auto& [k, v] : root_.items()) {
      if (ascii_lower(k) == want) return &v;
    }
    return nullptr;
  }

  // A key exists when it was created or when one of its subkeys was.
  bool key_exists(const std::string& key) {
    if (find_key(key)) return true;
    std::string prefix = ascii_lower(key) + "\\";
    for (auto& [k, v] : root_.items()) {
      if (ascii_lower(k).starts_with(prefix)) return true;
    }
    return false;
  }

  Json& create_key(const std::string& key) {
    if (Json* found = find_key(key)) return *found;
    root_[key] = Json::object();
    return root_[key];
  }

  std::vector<std::string> subkeys(const std::string& key) {
    std::string prefix = ascii_lower(key) + "\\";
    std::vector<std::string> out;
    for (auto& [k, v] : root_.items()) {
      if (ascii_lower(k).starts_with(prefix)) out.push_back(k);
    }
    return out;
  }

  const Json& root() const { return root_; }

  // The key as it was first written: its name decides the file names of its effects.
  std::string stored_name(const std::string& key) const {
    std::string want = ascii_lower(key);
    for (const auto& [k, v] : root_.items()) {
      if (ascii_lower(k) == want) return k;
    }
    return key;
  }

  void erase_key(const std::string& key) {
    std::string want = ascii_lower(key);
    std::vector<std::string> doomed;
    for (auto& [k, v] : root_.items()) {
      std::string l = ascii_lower(k);
      if (l == want || l.starts_with(want + "\\")) doomed.push_back(k);
    }
    for (const auto& k : doomed) root_.erase(k);
  }

 private:
  fs::path dir_;
  int lock_fd_ = -1;
  Json root_;
};

Json::iterator find_value(Json& values, const std::string& name) {
  std::string want = ascii_lower(name);
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (ascii_lower(it.key()) == want) return it;
  }
  return values.end();
}

void print_value(const std::string& name, const Json& v) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << v.value("type", "REG_SZ") << "    "
            << v.value("data", "") << "\n";
}

int fail_with(const char* message) {
  std::cerr << message << "\n";
  return 1;
}

int run_add(Store& store, const Command& c) {
  if (!c.value_name) {
    if (c.data || c.type) return fail_with(INVALID_SYNTAX);
    store.create_key(c.key);
    return 0;
  }
  Json& values = store.create_key(c.key);
  auto it = find_value(values, *c.value_name);
  if (it != values.end()) {
    std::string shown = c.value_name->empty() ? "(Default)" : *c.value_name;
    if (!confirmed(c, "Value " + shown + " exists, overwrite"))
      return fail_with("The operation was canceled by the user.");
    values.erase(it);
  }
  values[*c.value_name] = Json{{"type", c.type.value_or("REG_SZ")}, {"data", c.data.value_or("")}};
  return 0;
}

int run_delete(Store& store, const Command& c) {
  if (!store.key_exists(c.key)) return fail_with(NOT_FOUND);
  if (!c.value_name && !c.all_values) {
    if (!confirmed(c, "Permanently delete the registry key " + long_root(c.key))) {
      return fail_with("The operation was canceled by the user.");
    }
    store.erase_key(c.key);
    return 0;
  }
  Json* values = store.find_key(c.key);
  if (c.all_values) {
    if (!confirmed(c, "Delete all values under the registry key " + long_root(c.key))) {
      return fail_with("The operation was canceled by the user.");
    }
    if (values) *values = Json::object();
    return 0;
  }
  if (!values) return fail_with(NOT_FOUND);
  auto it = find_value(*values, *c.value_name);
  if (it == values->end()) return fail_with(NOT_FOUND);
  if (!confirmed(c, "Delete the registry value " + (c.value_name->empty() ? "(Default)" : *c.value_name))) {
    return fail_with("The operation was canceled by the user.");
  }
  values->erase(it);
  return 0;
}

// A browser finds a host by the file at its place, so that file answers for the key's default value.
std::optional<int> query_place(const Store& store, const Command& c) {
  if (c.value_name != "") return std::nullopt;
  auto where = tvl::reg::effect_place(store.stored_name(c.key), "");
  auto config = tvl::reg::config_home();
  if (!where || !*where || !config) return std::nullopt;
  auto content = tvl::reg::link_place_content(*config, **where);
  if (!content) return fail_with(NOT_FOUND);
  std::cout << "\n" << long_root(c.key) << "\n";
  print_value("", Json{{"type", "REG_SZ"}, {"data", *content}});
  std::cout << "\n";
  return 0;
}

int run_query(Store& store, const Command& c) {
  if (auto placed = query_place(store, c)) return *placed;
  if (!store.key_exists(c.key)) return fail_with(NOT_FOUND);
  Json empty = Json::object();
  Json* values = store.find_key(c.key);
  if (!values) values = &empty;
  std::cout << "\n" << long_root(c.key) << "\n";
  if (c.value_name) {
    auto it = find_value(*values, *c.value_name);
    if (it != values->end()) {
      print_value(it.key(), it.value());
    } else if (c.value_name->empty()) {
      // A key always has a default value; it may just not be set.
      std::cout << "    (Default)    REG_SZ    (value not set)\n";
    } else {
      return fail_with(NOT_FOUND);
    }
  } else {
    for (auto& [name, v] : values->items()) print_value(name, v);
    for (const auto& sub : store.subkeys(c.key)) {
      // Only the direct children are listed.
      if (sub.find('\\', c.key.size() + 1) == std::string::npos) std::cout << "\n" << long_root(sub);
    }
  }
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto command = parse(argc, argv);
  if (!command) return fail_with(INVALID_SYNTAX);

  Store store;
  std::string error;
  if (!store.open(error)) {
    std::cerr << "ERROR: " << error << "\n";
    return 1;
  }
  std::vector<fs::path> forced;
  if (command->op == "add" && command->value_name) {
    // The value is refused before anything changes when it could not have its effect here.
    auto where = tvl::reg::effect_place(store.stored_name(command->key), *command->value_name);
    if (!where) return fail_with(("ERROR: " + where.error().full()).c_str());
    if (*where) {
      auto effect = tvl::reg::effect_for(**where, command->data.value_or(""));
      if (!effect) return fail_with(("ERROR: " + effect.error().full()).c_str());
      // Adding again puts back a file that was removed by hand.
      forced.push_back(**where);
    }
  }
  const auto before = tvl::reg::effects_of(store.root());
  int rc = 0;
  if (command->op == "add") {
    rc = run_add(store, *command);
  } else if (command->op == "delete") {
    rc = run_delete(store, *command);
  } else {
    return run_query(store, *command);
  }
  if (rc != 0) return rc;
  if (auto applied = tvl::reg::apply_effects(before, tvl::reg::effects_of(store.root()), forced); !applied) {
    std::cerr << "ERROR: " << applied.error().full() << "\n";
    return 1;
  }
  if (!store.save(error)) {
    std::cerr << "ERROR: " << error << "\n";
    return 1;
  }
  std::cout << DONE << "\n";
  return 0;
}
