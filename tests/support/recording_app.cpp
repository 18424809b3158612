/*
 * Records, under one mutex, the events and window calls the back end makes through the application
 * handle, and wakes waiters on one condition variable whenever either list grows. Tests set
 * failure and folder through the setters, read copies of the lists, and block in wait_for_event
 * until enough events of a name have arrived.
 */
#include "support/recording_app.hpp"

namespace tvl::test {

// The event is stored and waiters are woken before the configured failure is returned, so a
// failing emit still shows in events().
Status RecordingApp::emit(std::string_view event, std::string_view json_payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::string(json_payload), std::chrono::steady_clock::now()});
  cv_.notify_all();
  if (emit_fails_) return fail("emit failed");
  return {};
}

Status RecordingApp::record_call(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
  return {};
}

void RecordingApp::request_exit(int code) {
  (void)record_call("request_exit:" + std::to_string(code));
}

std::filesystem::path RecordingApp::resource_dir() const {
  std::lock_guard lock(mu_);
  return resource_dir_;
}

void RecordingApp::set_emit_fails(bool fails) {
  std::lock_guard lock(mu_);
  emit_fails_ = fails;
}

void RecordingApp::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  resource_dir_ = std::move(dir);
}

std::vector<EmittedEvent> RecordingApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<EmittedEvent> RecordingApp::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingApp::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Clearing leaves emit_fails_ and resource_dir_ as they are.
void RecordingApp::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  calls_.clear();
}

// The predicate rescans every event on each wake-up, counting all of that name since the start or
// the last clear. With count 2 and three matches, it gives the third. A time-out gives nothing,
// even when some matched.
std::optional<EmittedEvent> RecordingApp::wait_for_event(std::string_view name,
                                                         std::chrono::milliseconds timeout,
                                                         std::size_t count) const {
  std::unique_lock lock(mu_);
  std::optional<EmittedEvent> last;
  auto enough = [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) {
      if (e.name == name) {
        ++seen;
        last = e;
      }
    }
    return seen >= count;
  };
  if (!cv_.wait_for(lock, timeout, enough)) return std::nullopt;
  return last;
}

}  // namespace tvl::test
