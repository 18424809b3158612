#include "platform/end_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tvl::platform {
namespace {

// The handler's only state. The pipe lives as long as the process: a handler that began on another
// thread may still write to it after the signals are given back.
std::atomic<int> pipe_in{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");
int pipe_out = -1;
std::atomic<bool> routed{false};

extern "C" void on_end_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // Nothing but a write: a full pipe already says that a signal came.
  [[maybe_unused]] auto n = ::write(pipe_in.load(), &byte, 1);
  errno = saved;
}

std::string system_message(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Routes `signo` unless it is ignored; true when it was routed.
Result<bool> route_one(int signo, struct sigaction& previous) {
  if (::sigaction(signo, nullptr, &previous) != 0) return fail(system_message(errno));
  if (previous.sa_handler == SIG_IGN) return false;
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  // Whatever the thread it lands on was doing goes on.
  action.sa_flags = SA_RESTART;
  if (::sigaction(signo, &action, nullptr) != 0) return fail(system_message(errno));
  return true;
}

}  // namespace

Result<std::unique_ptr<EndSignals>> EndSignals::route() {
  if (routed.exchange(true)) return fail("SIGTERM and SIGINT are routed already");
  if (pipe_out < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      routed.store(false);
      return fail(system_message(errno));
    }
    pipe_out = fds[0];
    pipe_in.store(fds[1]);
  }
  std::unique_ptr<EndSignals> signals(new EndSignals(pipe_out));
  // What an earlier routing left unread is not for this one.
  (void)signals->take();
  auto term = route_one(SIGTERM, signals->previous_term_);
  if (!term) return fail(term.error());
  signals->routed_term_ = *term;
  auto intr = route_one(SIGINT, signals->previous_int_);
  if (!intr) return fail(intr.error());
  signals->routed_int_ = *intr;
  return signals;
}

EndSignals::~EndSignals() {
  restore();
  routed.store(false);
}

void EndSignals::restore() {
  if (routed_term_) ::sigaction(SIGTERM, &previous_term_, nullptr);
  if (routed_int_) ::sigaction(SIGINT, &previous_int_, nullptr);
  routed_term_ = routed_int_ = false;
}

bool EndSignals::take() {
  bool arrived = false;
  unsigned char bytes[64];
  while (::read(read_fd_, bytes, sizeof bytes) > 0) arrived = true;
  if (arrived) restore();
  return arrived;
}

}  // namespace tvl::platform
