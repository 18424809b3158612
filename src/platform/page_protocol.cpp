#include "platform/page_protocol.hpp"

#include <atomic>
#include <exception>
#include <memory>

namespace tvl::platform::page_protocol {

Result<json::Json> command_arguments(std::string_view command, json::Json args) {
  if (args.is_null()) return json::Json::object();
  if (!args.is_object()) return fail(invalid_arguments(command, "expected an object"));
  return args;
}

Error invalid_arguments(std::string_view command, std::string_view why) {
  return Error("invalid arguments for command " + std::string(command) + ": " + std::string(why));
}

void dispatch(const CommandHandler& handler, CommandRequest request) {
  // Kept here as well: an answer of the shell's own still reaches the caller.
  const auto reply = request.reply;
  const std::string name = request.name;
  bool handled = false;
  try {
    handled = handler && handler(std::move(request));
  } catch (const std::exception& e) {
    reply(fail(std::string("command failed: ") + e.what()));
    return;
  }
  if (!handled) reply(fail("command " + name + " not found"));
}

namespace {

struct Once {
  explicit Once(std::function<void(Result<Answer>)> s) : send(std::move(s)) {}
  ~Once() { give(fail("command ended without a reply")); }
  void give(Result<Answer> value) {
    if (done.exchange(true)) return;
    send(std::move(value));
  }
  std::function<void(Result<Answer>)> send;
  std::atomic<bool> done = false;
};

}  // namespace

std::function<void(Result<Answer>)> reply_once(std::function<void(Result<Answer>)> send) {
  return [once = std::make_shared<Once>(std::move(send))](Result<Answer> value) {
    once->give(std::move(value));
  };
}

Error unknown_facility(std::string_view name) {
  return Error("unknown shell facility `" + std::string(name) + "`");
}

Error no_dialog_facility() {
  return Error("no dialog facility");
}

Error no_notification_facility() {
  return Error("no notification facility");
}

Error window_not_found(std::string_view label) {
  return Error("window `" + std::string(label) + "` not found");
}

Result<std::string> clipboard_text(const json::Json& body) {
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
    return fail("clipboard: expected {\"text\": string}");
  return body["text"].get<std::string>();
}

}  // namespace tvl::platform::page_protocol
