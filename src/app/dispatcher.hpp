#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "db/download_store.hpp"
#include "engine/state.hpp"
#include "platform/command.hpp"
#include "settings/settings.hpp"

namespace tvl::app {

// Main-thread commands run to their end inside the dispatcher; task commands run on their
// own task and reply when it ends.
enum class RunsOn { main_thread, task };

enum class ArgType { string, boolean, unsigned_integer, app_settings };

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::string;
  bool optional = false;  // a missing key or a null value is then absent
};

// The arguments of one call, converted to their types by the command's argument list.
class CommandArgs {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, settings::AppSettings>;

  // Accessors for the keys of the command's argument list. A required argument is always
  // present; asking for a key the argument list does not name is a programming error.
  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  const settings::AppSettings& app_settings(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned_integer(std::string_view key) const;

  void set(std::string key, Value value) { values_.insert_or_assign(std::move(key), std::move(value)); }

 private:
  std::map<std::string, Value, std::less<>> values_;
};

// The work of one command. It gets its own copy of the state; its error's outermost message
// is what the page receives.
using CommandWork = std::function<Result<platform::Answer>(const engine::AppState&, const CommandArgs&)>;

struct CommandSpec {
  std::string name;
  RunsOn runs_on = RunsOn::main_thread;
  std::vector<ArgSpec> args;
  CommandWork work;  // a command without work is not handled, like an unknown name
};

// The commands of the page by name.
class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {}

  // Every command of the page, each with its argument keys, its thread and its work.
  static CommandTable standard();

  // Exact, case-sensitive lookup.
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& commands() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;
};

// Converts the arguments object by the command's argument list; the error names key and command.
Result<CommandArgs> take_arguments(const CommandSpec& spec, const json::Json& args);

// Where commands take the shared state from; null until the set-up step has registered it.
using StateLookup = std::function<std::shared_ptr<engine::AppState>()>;

class Dispatcher {
 public:
  Dispatcher(CommandTable table, StateLookup state);

  // Handles a request of the table and returns true; false when the name is unknown or the
  // command has no work, and then the request is left unanswered for the shell.
  bool invoke_dispatch(platform::CommandRequest request) const;

  // The dispatcher as the shell's command handler.
  platform::CommandHandler handler() const;

 private:
  std::shared_ptr<const CommandTable> table_;
  StateLookup state_;
};

// A record as the reply to a command that answers with one, in the text its events carry.
platform::Answer record_answer(const db::DownloadRecord& record);

// `list_downloads`: every stored download, in the store's order, as one compact array of records.
Result<platform::Answer> list_downloads(const engine::AppState& state, const CommandArgs& args);

// `pause_download`: pauses the one download `id`; null on success.
Result<json::Json> pause_download(const engine::AppState& state, const CommandArgs& args);

}  // namespace tvl::app
