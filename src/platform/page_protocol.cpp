/*
 * Shared pieces of the page-command envelope: checking arguments, dispatch that turns a throwing
 * or declining handler into an error reply, and a wrapper that sends a reply at most once. It also
 * reads facility calls from a fixed table of names. read_facility_call looks the name up in
 * FACILITIES and refuses facilities whose dialogs or notifications the builder lacks. It then
 * copies only the fields that facility takes out of the JSON body. The error builders at the end
 * supply the texts those paths return.
 */
#include "platform/page_protocol.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

namespace tvl::platform::page_protocol {

Result<json::Json> command_arguments(std::string_view command, json::Json args) {
  // Null becomes an empty object, so handlers can always treat the arguments as an object; arrays,
  // strings and numbers are refused.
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
  // The name is copied for the same reason: request is moved into the handler, and its fields are
  // not read after that.
  const std::string name = request.name;
  bool handled = false;
  try {
    // An empty handler counts as not handling the call; a handler returning false does not know
    // the name.
    handled = handler && handler(std::move(request));
  } catch (const std::exception& e) {
    // The exception's text becomes the error, e.g. "command failed: bad index".
    reply(fail(std::string("command failed: ") + e.what()));
    return;
  }
  // A handler that returned true owns the reply, so nothing is sent here in that case.
  if (!handled) reply(fail("command " + name + " not found"));
}

namespace {

struct Once {
  explicit Once(std::function<void(Result<Answer>)> s) : send(std::move(s)) {}
  // Runs when the last copy of the reply_once function is destroyed. Without an earlier give the
  // caller gets this fallback; after one, done makes it do nothing.
  ~Once() { give(fail("command ended without a reply")); }
  void give(Result<Answer> value) {
    // exchange lets only the first give send, even when several threads answer at once.
    if (done.exchange(true)) return;
    send(std::move(value));
  }
  std::function<void(Result<Answer>)> send;
  std::atomic<bool> done = false;
};

}  // namespace

std::function<void(Result<Answer>)> reply_once(std::function<void(Result<Answer>)> send) {
  // The shared Once makes every copy of the returned function share one done flag, so the first
  // answer sent through any copy wins.
  return [once = std::make_shared<Once>(std::move(send))](Result<Answer> value) {
    once->give(std::move(value));
  };
}

namespace {

// What the builder must have added for a facility to be there.
enum class FacilityNeeds { nothing, dialogs, notifications };

struct FacilitySpec {
  std::string_view name;  // as the page calls it
  Facility facility;
  FacilityNeeds needs;
};

// Every facility, by the name the page calls it with.
constexpr FacilitySpec FACILITIES[] = {
    {"folder-picker", Facility::folder_picker, FacilityNeeds::dialogs},
    {"message-dialog", Facility::message_dialog, FacilityNeeds::dialogs},
    {"notification", Facility::notification, FacilityNeeds::notifications},
    {"notification-permission", Facility::notification_permission, FacilityNeeds::notifications},
    {"app-version", Facility::app_version, FacilityNeeds::nothing},
    {"clipboard", Facility::clipboard, FacilityNeeds::nothing},
    {"start-drag", Facility::start_drag, FacilityNeeds::nothing},
    {"minimize", Facility::minimize, FacilityNeeds::nothing},
    {"toggle-maximize", Facility::toggle_maximize, FacilityNeeds::nothing},
    {"close", Facility::close, FacilityNeeds::nothing},
};

std::string text_field(const json::Json& body, const char* key) {
  // A body that is not an object, a missing key or a non-string value all read as empty, e.g.
  // {"title": 5} gives "".
  if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  return {};
}

}  // namespace

std::expected<FacilityCall, FacilityRefusal> read_facility_call(std::string_view name, const json::Json& body,
                                                                const ShellBuilder& builder) {
  // Linear search by name through the ten entries; a name not in the table is refused with unknown
  // set.
  const auto* spec = std::ranges::find(FACILITIES, name, &FacilitySpec::name);
  if (spec == std::end(FACILITIES)) return std::unexpected(FacilityRefusal{true, unknown_facility(name)});
  // A facility the builder did not add is also refused with unknown set, just as if no such name
  // existed.
  if (spec->needs == FacilityNeeds::dialogs && !builder.dialogs)
    return std::unexpected(FacilityRefusal{true, no_dialog_facility()});
  if (spec->needs == FacilityNeeds::notifications && !builder.notifications)
    return std::unexpected(FacilityRefusal{true, no_notification_facility()});
  FacilityCall call;
  call.facility = spec->facility;
  switch (spec->facility) {
    case Facility::folder_picker:
      call.title = text_field(body, "title");
      call.default_path = text_field(body, "defaultPath");
      break;
    case Facility::message_dialog:
      call.title = text_field(body, "title");
      call.message = text_field(body, "message");
      break;
    case Facility::notification:
      call.title = text_field(body, "title");
      call.message = text_field(body, "body");
      break;
    case Facility::notification_permission:
      // True only for a JSON boolean true; a missing key, the string "true" or the number 1 all
      // give false.
      call.request = body.is_object() && body.contains("request") && body["request"].is_boolean() &&
                     body["request"].get<bool>();
      break;
    case Facility::clipboard:
      // Unlike the other texts, a missing or non-string clipboard text refuses the call, with
      // unknown false.
      if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
        return std::unexpected(FacilityRefusal{false, Error("clipboard: expected {\"text\": string}")});
      call.text = body["text"].get<std::string>();
      break;
    // app_version, start_drag, minimize, toggle_maximize and close take no arguments, so their
    // body is not read.
    default:
      break;
  }
  return call;
}

json::Json ask_browser() {
  return json::Json{{"ask", "browser"}};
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

}  // namespace tvl::platform::page_protocol
