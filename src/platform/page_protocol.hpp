#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/command.hpp"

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

// The shell facilities' own errors.
Error unknown_facility(std::string_view name);
Error no_dialog_facility();
Error no_notification_facility();
Error window_not_found(std::string_view label);

// The text of a clipboard call's body {"text": string}, else the error to answer with.
Result<std::string> clipboard_text(const json::Json& body);

// What a notification-permission query answers: nobody is asked.
inline constexpr std::string_view NOTIFICATION_PERMISSION = "granted";

}  // namespace tvl::platform::page_protocol
