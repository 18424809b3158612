/*
 * Turns the page's named command requests into work and exactly one reply. `invoke_dispatch` finds
 * the command's entry in the shared `CommandTable` and takes the application state from the
 * lookup. `take_arguments` then checks the JSON arguments against the entry's `ArgSpec` list and
 * converts them into a typed `CommandArgs`. `run_command` runs the work inline for main-thread
 * entries, or on a `Runtime` task holding a cloned state for task entries. Every outcome,
 * including thrown exceptions, reaches the page through `send` as a result that carries only its
 * outermost error message.
 */
#include "app/dispatcher.hpp"

#include <exception>
#include <utility>

#include "app/openers.hpp"
#include "app/settings_commands.hpp"
#include "browser/browser_detect.hpp"
#include "browser/host_registration.hpp"
#include "browser/integration_status.hpp"
#include "browser/receiver.hpp"
#include "db/download_store.hpp"
#include "engine/control.hpp"
#include "engine/create_download.hpp"
#include "engine/move_download.hpp"
#include "engine/refresh_source.hpp"
#include "engine/runtime.hpp"
#include "engine/segment_progress.hpp"
#include "engine/speed_test.hpp"
#include "updates/installer.hpp"
#include "updates/update_check.hpp"

namespace tvl::app {
namespace {

// Sent when the lookup has no state yet; the request counts as handled, so `invoke_dispatch` still
// returns true.
constexpr std::string_view STATE_NOT_READY = "application state is not ready";

// Download commands answer null, or the download's record.
Result<json::Json> null_reply(const Status& s) {
  // A failed status keeps its whole error here; `outermost_only` trims it later.
  if (!s) return fail(s.error());
  return json::Json(nullptr);
}
// The record goes out as ready text from `serialize_download_record`, not as a JSON value.
Result<platform::Answer> record_reply(const Result<db::DownloadRecord>& r) {
  if (!r) return fail(r.error());
  return record_answer(*r);
}

// No pending text becomes JSON null, which keeps it distinct from an empty string.
Result<json::Json> text_or_null(const std::optional<std::string>& text) {
  if (!text) return json::Json(nullptr);
  return json::Json(*text);
}

// For example, ("add_download", "url", "missing required key url") gives "invalid args `url` for
// command `add_download`: missing required key url".
std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

std::string_view expected_kind(ArgType type) {
  switch (type) {
    case ArgType::string:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::unsigned_integer:
      return "an unsigned integer";
    case ArgType::app_settings:
      return "a settings record";
  }
  // Reached only for a value outside the four enumerators.
  return "a value";
}

// Each case stores the variant alternative that the matching `CommandArgs` accessor later reads
// with `std::get`. If the two disagreed, the read would throw, and `run_command` would catch it.
Result<CommandArgs::Value> convert(const CommandSpec& spec, const ArgSpec& arg, const json::Json& value) {
  const auto wrong_type = [&] {
    return fail(arg_error(
        spec.name, arg.key,
        "invalid type: " + json::kind_name(value) + ", expected " + std::string(expected_kind(arg.type))));
  };
  switch (arg.type) {
    case ArgType::string:
      if (!value.is_string()) return wrong_type();
      return CommandArgs::Value(value.get<std::string>());
    case ArgType::boolean:
      if (!value.is_boolean()) return wrong_type();
      return CommandArgs::Value(value.get<bool>());
    case ArgType::unsigned_integer:
      // Integers built in code are signed in the JSON library; a non-negative one is fine.
      if (value.is_number_unsigned()) return CommandArgs::Value(value.get<std::uint64_t>());
      // The unsigned test comes first. For example, -1 then ends in `wrong_type`, while a signed 5
      // becomes the unsigned 5.
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return CommandArgs::Value(static_cast<std::uint64_t>(value.get<std::int64_t>()));
      return wrong_type();
    case ArgType::app_settings: {
      // The record's reader also takes the positional form, up to one value per field.
      if (!value.is_object() && !value.is_array()) return wrong_type();
      auto parsed = settings::app_settings_from_json(value);
      // The reader's outermost message becomes the reason inside the usual key-and-command
      // wording.
      if (!parsed) return fail(arg_error(spec.name, arg.key, parsed.error().outer()));
      return CommandArgs::Value(std::move(*parsed));
    }
  }
  // Only an out-of-range `ArgType` gets here; it reports a type error rather than returning
  // nothing.
  return wrong_type();
}

// The page sees only the outermost message; causes stay behind.
Result<platform::Answer> outermost_only(Result<platform::Answer> r) {
  // Keeps only the outermost message string; a success passes through unchanged.
  if (!r) return fail(r.error().outer());
  return r;
}

// Takes the arguments and runs the work, never letting an exception past it: a request must
// always get its one answer.
Result<platform::Answer> run_command(const CommandSpec& spec, const engine::AppState& state,
                                     const json::Json& args) {
  // The catches also cover what the accessors throw: `std::logic_error` for a key the spec never
  // set and `std::bad_variant_access` for a type mismatch.
  try {
    auto taken = take_arguments(spec, args);
    if (!taken) return fail(taken.error());
    return outermost_only(spec.work(state, *taken));
  } catch (const std::exception& e) {
    // For example, "command `add_download` failed: " followed by the exception's text.
    return fail("command `" + spec.name + "` failed: " + e.what());
  } catch (...) {
    return fail("command `" + spec.name + "` failed");
  }
}

void send(const platform::CommandRequest& request, Result<platform::Answer> result) {
  // The work has already run by now; without a reply callback its result is simply dropped.
  if (!request.reply) return;
  try {
    request.reply(std::move(result));
  } catch (...) {
    // The shell's reply path failed; there is nobody left to tell.
  }
}

// A missing key throws `std::logic_error`, and a wrong alternative throws from `std::get`. Both
// become failure answers in `run_command`.
template <class T>
const T& must_get(const std::map<std::string, CommandArgs::Value, std::less<>>& values,
                  std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) throw std::logic_error("argument `" + std::string(key) + "` is not present");
  return std::get<T>(it->second);
}

template <class T>
std::optional<T> maybe_get(const std::map<std::string, CommandArgs::Value, std::less<>>& values,
                           std::string_view key) {
  // Optional arguments that `take_arguments` skipped were never set, so they come back as nullopt.
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return std::get<T>(it->second);
}

}  // namespace

const std::string& CommandArgs::string(std::string_view key) const {
  return must_get<std::string>(values_, key);
}
bool CommandArgs::boolean(std::string_view key) const {
  return must_get<bool>(values_, key);
}
std::uint64_t CommandArgs::unsigned_integer(std::string_view key) const {
  return must_get<std::uint64_t>(values_, key);
}
const settings::AppSettings& CommandArgs::app_settings(std::string_view key) const {
  return must_get<settings::AppSettings>(values_, key);
}
std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
  return maybe_get<std::string>(values_, key);
}
std::optional<std::uint64_t> CommandArgs::optional_unsigned_integer(std::string_view key) const {
  return maybe_get<std::uint64_t>(values_, key);
}

// Only the keys named in the spec are read, so extra keys in the object are ignored. If `args` is
// not an object, every key counts as missing.
Result<CommandArgs> take_arguments(const CommandSpec& spec, const json::Json& args) {
  CommandArgs taken;
  for (const ArgSpec& arg : spec.args) {
    const json::Json* value = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(arg.key); it != args.end()) value = &*it;
    }
    // A null value is treated as absent only for optional keys. For a required key, null goes on
    // to `convert` and fails as "invalid type: null".
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      return fail(arg_error(spec.name, arg.key, "missing required key " + arg.key));
    }
    TVL_TRY_ASSIGN(auto converted, convert(spec, arg, *value));
    // `set` uses `insert_or_assign`, so if a spec listed one key twice, the later conversion would
    // win.
    taken.set(arg.key, std::move(converted));
  }
  return taken;
}

// A linear scan; with duplicate names, the first entry wins.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

CommandTable CommandTable::standard() {
  using enum ArgType;
  // MAIN entries block the main loop until they finish; TASK entries reply later from their own
  // task.
  constexpr RunsOn MAIN = RunsOn::main_thread;
  constexpr RunsOn TASK = RunsOn::task;
  const ArgSpec id{"id", string};
  const ArgSpec delete_files{"deleteFiles", boolean};

  // Each entry gives its name, its thread, its argument list and its work, in that order; a name
  // missing from this table is left to the shell.
  return CommandTable({
      {"list_downloads", MAIN, {}, &list_downloads},
      {"get_settings",
       MAIN,
       {},
       [](const auto& s, const auto&) -> Result<json::Json> {
         return settings::app_settings_to_json(get_settings(s));
       }},
      {"save_settings",
       MAIN,
       {{"settings", app_settings}},
       [](const auto& s, const auto& a) -> Result<json::Json> {
         TVL_TRY_ASSIGN(const auto saved, save_settings(s, a.app_settings("settings")));
         return settings::app_settings_to_json(saved);
       }},
      {"add_download",
       TASK,
       {{"url", string}, {"saveDir", string, true}, {"connections", unsigned_integer, true}},
       [](const auto& s, const auto& a) {
         return record_reply(engine::add_download(s, a.string("url"), a.optional_string("saveDir"),
                                                  a.optional_unsigned_integer("connections")));
       }},
      {"refresh_download_source",
       TASK,
       {id, {"freshUrl", string}},
       [](const auto& s, const auto& a) {
         return record_reply(engine::refresh_download_source(s, a.string("id"), a.string("freshUrl")));
       }},
      {"move_download",
       TASK,
       {id, {"saveDir", string}},
       [](const auto& s, const auto& a) {
         return record_reply(engine::relocate_download(s, a.string("id"), a.string("saveDir")));
       }},
      {"pause_download", MAIN, {id}, &pause_download},
      {"resume_download",
       MAIN,
       {id},
       [](const auto& s, const auto& a) { return null_reply(engine::resume_download(s, a.string("id"))); }},
      {"cancel_download",
       MAIN,
       {id, delete_files},
       [](const auto& s, const auto& a) {
         return null_reply(engine::cancel_download(s, a.string("id"), a.boolean("deleteFiles")));
       }},
      {"remove_download",
       MAIN,
       {id, delete_files},
       [](const auto& s, const auto& a) {
         return null_reply(engine::remove_download(s, a.string("id"), a.boolean("deleteFiles")));
       }},
      // A long history makes the bulk changes long: they keep the main loop free.
      {"pause_all_downloads",
       TASK,
       {},
       [](const auto& s, const auto&) { return null_reply(engine::pause_active_downloads(s)); }},
      {"resume_all_downloads",
       TASK,
       {},
       [](const auto& s, const auto&) { return null_reply(engine::resume_stopped_downloads(s)); }},
      {"download_segment_progress",
       MAIN,
       {id},
       [](const auto& s, const auto& a) -> Result<json::Json> {
         // Only the database path is passed on, not the whole state.
         TVL_TRY_ASSIGN(const auto segments, engine::download_segment_progress(s.db_path, a.string("id")));
         return engine::segment_progress_to_json(segments);
       }},
      {"network_speed_test",
       TASK,
       {},
       [](const auto&, const auto&) -> Result<json::Json> {
         TVL_TRY_ASSIGN(const auto result, engine::network_speed_test());
         return engine::speed_test_result_to_json(result);
       }},
      {"show_in_folder",
       MAIN,
       {id},
       [](const auto& s, const auto& a) { return null_reply(show_in_folder(s, a.string("id"))); }},
      {"open_downloaded_file",
       MAIN,
       {id},
       [](const auto& s, const auto& a) { return null_reply(open_downloaded_file(s, a.string("id"))); }},
      {"open_external_url",
       MAIN,
       {{"url", string}},
       [](const auto&, const auto& a) { return null_reply(open_external_https_url(a.string("url"))); }},
      {"check_for_updates",
       TASK,
       {},
       [](const auto&, const auto&) -> Result<json::Json> {
         TVL_TRY_ASSIGN(const auto info, updates::check_for_updates());
         return updates::update_info_to_json(info);
       }},
      {"download_update_installer",
       TASK,
       {{"version", string}, {"downloadUrl", string}, {"sha256", string}},
       [](const auto&, const auto& a) -> Result<json::Json> {
         TVL_TRY_ASSIGN(const auto path,
                        updates::download_update_installer(a.string("version"), a.string("downloadUrl"),
                                                           a.string("sha256")));
         // The installer's path is sent back as a plain string.
         return json::Json(path.string());
       }},
      {"launch_update_installer",
       MAIN,
       {{"installerPath", string}},
       [](const auto& s, const auto& a) -> Result<json::Json> {
         TVL_TRY(updates::launch_update_installer(a.string("installerPath"), s.app));
         return json::Json(nullptr);
       }},
      {"browser_integration_status",
       MAIN,
       {},
       [](const auto& s, const auto&) -> Result<json::Json> {
         // `s.app` is dereferenced without a check.
         return browser::to_json(browser::browser_integration_status(*s.app, browser::status_clock_ms()));
       }},
      {"install_browser_integration",
       MAIN,
       {},
       [](const auto&, const auto&) { return browser::install_browser_integration(); }},
      {"open_extension_folder",
       MAIN,
       {},
       [](const auto& s, const auto&) { return browser::open_extension_folder(*s.app); }},
      {"open_browser_extensions_page",
       MAIN,
       {},
       [](const auto&, const auto&) { return browser::open_browser_extensions_page(); }},
      {"prepare_browser_extension",
       MAIN,
       {{"browserId", string, true}},
       [](const auto&, const auto& a) {
         return browser::prepare_browser_extension(a.optional_string("browserId"), open_external_https_url);
       }},
      {"take_pending_browser_download",
       MAIN,
       {},
       [](const auto& s, const auto&) { return text_or_null(browser::take_pending_browser_download(s)); }},
      {"take_pending_browser_error",
       MAIN,
       {},
       [](const auto& s, const auto&) { return text_or_null(browser::take_pending_browser_error(s)); }},
  });
}

// Holding the table as a shared const pointer lets every copy of the dispatcher and every spawned
// task use the same entries.
Dispatcher::Dispatcher(CommandTable table, StateLookup state)
    : table_(std::make_shared<const CommandTable>(std::move(table))), state_(std::move(state)) {}

bool Dispatcher::invoke_dispatch(platform::CommandRequest request) const {
  const CommandSpec* spec = table_->find(request.name);
  // Nothing is sent here; returning false leaves the request to the shell.
  if (spec == nullptr || !spec->work) return false;

  // An empty lookup function is treated like a lookup that returns null.
  std::shared_ptr<engine::AppState> state = state_ ? state_() : nullptr;
  if (!state) {
    send(request, fail(std::string(STATE_NOT_READY)));
    return true;
  }

  // The reply is sent before `invoke_dispatch` returns.
  if (spec->runs_on == RunsOn::main_thread) {
    send(request, run_command(*spec, *state, request.args));
    return true;
  }

  // The task owns everything it uses: the entry lives as long as the shared table, and the
  // state is the task's own copy.
  auto shared_request = std::make_shared<platform::CommandRequest>(std::move(request));
  auto handle =
      engine::Runtime::spawn([table = table_, spec, state = engine::clone_app_state(*state), shared_request] {
        send(*shared_request, run_command(*spec, state, shared_request->args));
      });
  // The task never fails by itself, so a failure here means it could not be started.
  if (handle.is_finished()) {
    if (auto outcome = handle.join(); !outcome) send(*shared_request, fail(outcome.error().outer()));
  }
  return true;
}

// The callable owns its own copy of the dispatcher, so it does not depend on the dispatcher it
// came from.
platform::CommandHandler Dispatcher::handler() const {
  auto self = std::make_shared<const Dispatcher>(*this);
  return [self](platform::CommandRequest request) { return self->invoke_dispatch(std::move(request)); };
}

Result<json::Json> pause_download(const engine::AppState& state, const CommandArgs& args) {
  TVL_TRY(engine::pause_one_download(state, args.string("id")));
  return json::Json(nullptr);
}

platform::Answer record_answer(const db::DownloadRecord& record) {
  return platform::Answer(platform::JsonText{db::serialize_download_record(record)});
}

// The store writes the reply text directly, without building a JSON value first; a store failure
// passes through unchanged.
Result<platform::Answer> list_downloads(const engine::AppState& state, const CommandArgs&) {
  TVL_TRY_ASSIGN(auto text, db::write_all_downloads_json(state.db_path));
  return platform::Answer(platform::JsonText{std::move(text)});
}

}  // namespace tvl::app
