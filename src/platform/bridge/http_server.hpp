#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "platform/bridge/gate.hpp"
#include "platform/bridge/message.hpp"

// The bridge's HTTP/1.1 server on 127.0.0.1: the listener and its connections, all on one
// event-loop thread. Each request's head and body have a deadline and a size limit; of the
// connections that have not shown the token, only so many are kept.
namespace tvl::platform::bridge {

struct ServerLimits {
  // For a request's head, from the moment the server waits for it; also the whole time a refused
  // connection is drained before it is closed.
  std::chrono::milliseconds head_deadline{5000};
  // Connections that have not shown the token (waiting for a head, or on a public or refused
  // request); beyond them, the one that has waited longest is closed.
  std::size_t unproven_connections = 512;
  // The request line and all header lines together.
  std::uint32_t max_head = 64 * 1024;
  std::uint64_t max_body = 16 * 1024 * 1024;
};

// What the server asks of its owner, on the loop thread.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  struct Screening {
    std::optional<Refusal> refusal;
    // Whether the request showed the token: only then may it carry a body, and its connection is
    // never closed to make room.
    bool proven = false;
  };
  // Decides on a request from its head alone.
  virtual Screening screen(const Request& head) = 0;

  // Answers a request that passed, through `respond`, at once or later from any thread. A
  // responder that goes unused answers 503.
  virtual void handle(Request request, Responder respond) = 0;
};

class Server {
 public:
  Server(RequestHandler& handler, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free one); gives the port.
  Result<int> bind(int port);
  // Starts the loop's thread.
  void start();
  // Answers what waits with 503, lets the replies under way go out for a moment, then ends every
  // connection and the loop. Replies given after this are dropped.
  void stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::platform::bridge
