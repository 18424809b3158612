/*
 * Routes one parsed native message by its "type" string, either to an immediate reply or to the
 * hand-off and chunked-transfer handlers. Each branch returns the Status of sending its reply.
 */
#include "bin/tvl-native-host/host.hpp"

namespace tvl::native_host {
namespace {

constexpr std::string_view UNKNOWN_MESSAGE_TYPE = "Unknown message type";
constexpr std::string_view URL_NOT_ALLOWED = "Only HTTP/HTTPS URLs are allowed";

Json failure_reply(std::string_view error) {
  Json reply = Json::object();
  reply["error"] = error;
  reply["ok"] = false;
  return reply;
}

bool url_allowed(const Json& message) {
  auto url = string_field(message, "url");
  return url && (url->starts_with("http://") || url->starts_with("https://"));
}

}  // namespace

Status dispatch_message(const Json& message) {
  const auto type = string_field(message, "type");
  // A message without a string type gets the same reply as an unknown type.
  if (!type) return send_native_message(failure_reply(UNKNOWN_MESSAGE_TYPE));
  if (*type == "ping") {
    Json reply = Json::object();
    reply["host"] = HOST_NAME;
    reply["ok"] = true;
    reply["version"] = HOST_VERSION;
    return send_native_message(reply);
  }
  if (*type == "open_app") {
    Json reply = Json::object();
    // The reply is ok whether or not a desktop executable could be started; the launched key
    // carries that outcome.
    reply[launched_key()] = launch_desktop_app();
    reply["ok"] = true;
    return send_native_message(reply);
  }
  if (*type == "add_download") {
    if (!url_allowed(message)) return send_native_message(failure_reply(URL_NOT_ALLOWED));
    return hand_off_and_wait(message);
  }
  if (*type == "blob_begin") return begin_transfer(message);
  if (*type == "blob_chunk") return append_transfer_chunk(message);
  if (*type == "blob_end") return finish_transfer(message);
  return send_native_message(failure_reply(UNKNOWN_MESSAGE_TYPE));
}

}  // namespace tvl::native_host
