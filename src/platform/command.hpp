#pragma once

#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tvl::platform {

// One command call from the page: its name, its arguments object and the means to answer.
// `reply` may be called from any thread, exactly once. A failure's outer message is the
// text the page receives.
struct CommandRequest {
  std::string name;
  json::Json args = json::Json::object();
  std::function<void(Result<json::Json>)> reply;
};

// Handles a request and returns true, or returns false when the name is unknown (the shell
// then answers with its own unknown-command error).
using CommandHandler = std::function<bool(CommandRequest)>;

}  // namespace tvl::platform
