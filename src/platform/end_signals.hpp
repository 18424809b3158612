#pragma once

#include <signal.h>

#include <memory>

#include "common/error.hpp"

namespace tvl::platform {

// SIGTERM and SIGINT (a session that ends, Ctrl-C) as bytes on a pipe that the main loop reads,
// in place of their default action. A handler, not a block, routes them: libraries start threads
// of their own before main (the JavaScript engine's does), and a signal may land on any of them.
class EndSignals {
 public:
  // Installs the handler for both, one at a time in the process, except for a signal that the
  // program was started with ignored (a background job's SIGINT), which stays ignored. The
  // previous actions come back when the object goes.
  static Result<std::unique_ptr<EndSignals>> route();
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // Readable while a signal waits to be taken.
  int fd() const { return read_fd_; }

  // Reads what has arrived; true when a signal was among it. From the first one on, the previous
  // actions are back, so a further signal ends the program at once.
  bool take();

 private:
  explicit EndSignals(int read_fd) : read_fd_(read_fd) {}
  void restore();

  int read_fd_;
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
  bool routed_term_ = false, routed_int_ = false;
};

}  // namespace tvl::platform
