#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"

namespace tvl::test {

struct EmittedEvent {
  std::string name;
  std::string payload;  // compact JSON as emitted
  std::chrono::steady_clock::time_point at{};
};

// An application handle that records what the back end asks of the shell. Thread-safe.
class RecordingApp : public platform::AppHandle {
 public:
  Status emit(std::string_view event, std::string_view json_payload) override;
  Status unminimize_main() override { return record_call("unminimize_main"); }
  Status show_main() override { return record_call("show_main"); }
  Status hide_main() override { return record_call("hide_main"); }
  Status set_focus_main() override { return record_call("set_focus_main"); }
  void request_exit(int code) override;
  std::filesystem::path resource_dir() const override;
  std::string version() const override { return "1.0.7"; }

  // Later emits fail (after being recorded) while this is on.
  void set_emit_fails(bool fails);
  void set_resource_dir(std::filesystem::path dir);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Window operations and exits in call order, e.g. "show_main", "request_exit:0".
  std::vector<std::string> calls() const;
  void clear();

  // Waits until `count` events of that name have been emitted in all; gives the last of them.
  std::optional<EmittedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                                             std::size_t count = 1) const;

 private:
  Status record_call(std::string call);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> calls_;
  bool emit_fails_ = false;
  std::filesystem::path resource_dir_;
};

}  // namespace tvl::test
