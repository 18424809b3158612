#pragma once

#include <functional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tvl::platform {

// An answer already written as JSON text, sent as it stands: a long list is written straight from
// the store rather than built as a value first.
struct JsonText {
  std::string text;
};

using Answer = std::variant<json::Json, JsonText>;

// The answer as a value; a text is read back.
Result<json::Json> answer_value(Result<Answer> answer);
// The answer as JSON text to send: a text answer's own, taken out of it, or the value written compact
// (the value stays, to be freed when the caller chooses).
std::string take_answer_text(Answer& answer);

// One command call from the page: its name, its arguments object and the means to answer.
// `reply` may be called from any thread, exactly once. A failure's outer message is the
// text the page receives.
struct CommandRequest {
  std::string name;
  json::Json args = json::Json::object();
  std::function<void(Result<Answer>)> reply;
};

// Handles a request and returns true, or returns false when the name is unknown (the shell
// then answers with its own unknown-command error).
using CommandHandler = std::function<bool(CommandRequest)>;

}  // namespace tvl::platform
