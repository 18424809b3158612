#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Requests and replies as the bridge's server hands them over and takes them back.
namespace tvl::platform::bridge {

// A request: the path percent-decoded, the query split, the header fields as they came.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name, in any case; empty when there is none.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first query parameter of that name.
  std::optional<std::string_view> query_value(std::string_view name) const;
};

// The target of a request as its path (percent-decoded) and its query ('+' is a blank there).
void read_target(std::string_view target, Request& into);

// An endless body, such as an event stream, that the server writes as it comes.
class StreamSource {
 public:
  // Shared with other streams: the server writes it as it is and copies nothing.
  using Piece = std::shared_ptr<const std::string>;
  struct Taken {
    std::vector<Piece> pieces;
    // Nothing more will come.
    bool ended = false;
  };

  virtual ~StreamSource() = default;
  // What has come since the last call, taken out. The server calls again only once that has
  // gone out, so until then it is still the reader's.
  virtual Taken take() = 0;
  // Whether the reader fell so far behind that it is let go: its connection ends at once, with
  // nothing more written.
  virtual bool cut_off() const = 0;
  // Called (from any thread) once something has come since the last take, and when the stream
  // ends or is cut off; none stops the calls.
  virtual void on_more(std::function<void()> wake) = 0;
  // What goes out after a quiet while, to find readers that have gone away.
  virtual std::string_view idle_text() const = 0;
};

// A reply. Its body is shared, so that a file that every page loads is not copied per request.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;
  // Instead of the body: a stream, sent in chunks until it ends.
  std::shared_ptr<StreamSource> stream;

  // Replaces any earlier value of the field.
  void set_header(std::string name, std::string value);
};

// How a handler answers: once, from any thread.
using Responder = std::function<void(Response)>;

// A reply of JSON text (moved in: a long list is megabytes).
Response json_response(int status, std::string body);
// {"error": text}.
Response error_response(int status, std::string_view text);

}  // namespace tvl::platform::bridge
