#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/command.hpp"
#include "platform/shell.hpp"

// The envelope of the page's calls, the same in every shell: how a command's arguments are taken,
// the shell's own errors, and the one answer each call gets.
namespace tvl::platform::page_protocol {

// A command's arguments: an object, or null for none.
Result<json::Json> command_arguments(std::string_view command, json::Json args);

// The arguments of `command` could not be read at all (`why`: the reader's message).
Error invalid_arguments(std::string_view command, std::string_view why);

// Hands the request to the handler. A handler that throws, or does not know the name, gets the
// shell's own error as the answer.
void dispatch(const CommandHandler& handler, CommandRequest request);

// `send` for the first answer only; when the last copy goes without one, the caller still gets
// "command ended without a reply".
std::function<void(Result<Answer>)> reply_once(std::function<void(Result<Answer>)> send);

// The shell facilities the page calls, each shell carrying them out in its own way.
enum class Facility {
  folder_picker,
  message_dialog,
  notification,
  notification_permission,
  app_version,
  clipboard,
  start_drag,
  minimize,
  toggle_maximize,
  close,
};

// A facility call with its arguments read from the body; what a facility does not take stays empty.
struct FacilityCall {
  Facility facility;
  std::string title;         // folder picker, message dialog, notification
  std::string message;       // message dialog; the notification's body
  std::string default_path;  // folder picker: where it opens
  std::string text;          // clipboard
  bool request = false;      // notification permission: ask the user when it is undecided
};

// Why a call does not run: no such facility (also one the builder did not add), or arguments it
// cannot take.
struct FacilityRefusal {
  bool unknown;
  Error error;
};

// Reads a call of the facility `name`. Texts that are missing or not strings read as empty, except
// the clipboard's, which must be a string.
std::expected<FacilityCall, FacilityRefusal> read_facility_call(std::string_view name, const json::Json& body,
                                                                const ShellBuilder& builder);

// What a shell answers for a facility that the page must ask its browser for: {"ask":"browser"}.
json::Json ask_browser();

// The shell facilities' own errors.
Error unknown_facility(std::string_view name);
Error no_dialog_facility();
Error no_notification_facility();
Error window_not_found(std::string_view label);

// What the window's notification-permission query answers: the desktop asks nobody.
inline constexpr std::string_view NOTIFICATION_PERMISSION = "granted";

}  // namespace tvl::platform::page_protocol
