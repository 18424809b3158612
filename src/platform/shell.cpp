/*
 * Gives the back end a handle that can outlive the shell, implements the shell's window operations
 * on "main", and holds the helpers the backends share. The shell makes a HandleProxy pointing at
 * itself. Each proxied call forwards under a shared lock, and detach_handle nulls the target under
 * the exclusive lock, so later calls fail instead of reaching a destroyed shell.
 */
#include "platform/shell.hpp"

#include <pthread.h>

#include <shared_mutex>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/embedded_assets.hpp"
#include "platform/executable.hpp"
#include "platform/shell_backend.hpp"

namespace tvl::platform {

namespace {

// Forwards to the shell while it exists.
class HandleProxy final : public AppHandle {
 public:
  HandleProxy(AppHandle* target, std::string version) : target_(target), version_(std::move(version)) {}

  // The exclusive lock waits for any call already inside the shell to return, so once this returns
  // no call can reach it.
  void detach() {
    std::unique_lock lock(mu_);
    target_ = nullptr;
  }

  Status emit(std::string_view event, std::string_view payload) override {
    return call([&](AppHandle& t) { return t.emit(event, payload); });
  }
  Status unminimize_main() override {
    return call([](AppHandle& t) { return t.unminimize_main(); });
  }
  Status show_main() override {
    return call([](AppHandle& t) { return t.show_main(); });
  }
  Status hide_main() override {
    return call([](AppHandle& t) { return t.hide_main(); });
  }
  Status set_focus_main() override {
    return call([](AppHandle& t) { return t.set_focus_main(); });
  }
  // After detach the exit request does nothing; the Status from call is discarded because this
  // operation returns none.
  void request_exit(int code) override {
    (void)call([code](AppHandle& t) {
      t.request_exit(code);
      return Status{};
    });
  }
  // Locks on its own because call is not const.
  std::filesystem::path resource_dir() const override {
    std::shared_lock lock(mu_);
    return target_ ? target_->resource_dir() : std::filesystem::path();
  }
  // Kept in the proxy, so the version stays readable after the shell is gone.
  std::string version() const override { return version_; }

 private:
  template <class F>
  Status call(F fn) {
    std::shared_lock lock(mu_);
    if (target_ == nullptr) return fail("the application has ended");
    return fn(*target_);
  }

  mutable std::shared_mutex mu_;
  AppHandle* target_;
  std::string version_;
};

}  // namespace

Result<std::string> plain_body(const Asset& asset) {
  if (!asset.brotli) return asset.body;
  return brotli_decompress(asset.body, asset.size);
}

Shell::Shell(AppConfig config, std::vector<std::string> args)
    : config_(std::move(config)),
      args_(std::move(args)),
      handle_(std::make_shared<HandleProxy>(this, config_.version)) {}

void Shell::detach_handle() {
  static_cast<HandleProxy&>(*handle_).detach();
}

Status Shell::on_main_window(Status (Window::*op)()) {
  if (on_main_thread()) {
    Window* w = get_window("main");
    if (w == nullptr) return fail("window `main` not found");
    return (w->*op)();
  }
  // The posted task looks the window up again when it runs, since it may be gone by then. Its
  // outcome is lost, and the caller gets success either way.
  post([this, op] {
    if (Window* w = get_window("main")) (void)(w->*op)();
  });
  return {};
}

Status Shell::unminimize_main() {
  return on_main_window(&Window::unminimize);
}
Status Shell::show_main() {
  return on_main_window(&Window::show);
}
Status Shell::hide_main() {
  return on_main_window(&Window::hide);
}
Status Shell::set_focus_main() {
  return on_main_window(&Window::set_focus);
}

std::filesystem::path Shell::resource_dir() const {
  // Resources are installed beside the program, as on Windows.
  auto exe = current_executable_path();
  if (!exe) return {};
  return exe->parent_path();
}

namespace detail {

void report_setup_failure(const Error& error) {
  std::string line = "Failed to setup app: error encountered during setup hook: " + error.outer() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool run_setup_step(ShellBuilder& builder, Shell& app) {
  if (!builder.setup) return true;
  Status done = fail("set-up step did not finish");
  // A std::exception becomes the failure with its what() text; any other throw passes on to the
  // caller.
  try {
    done = builder.setup(app);
  } catch (const std::exception& e) {
    done = fail(e.what());
  }
  if (done) return true;
  report_setup_failure(done.error());
  return false;
}

bool deliver_close_request(ShellBuilder& builder, Window& window) {
  WindowEvent event(WindowEventKind::CloseRequested);
  if (builder.on_window_event) builder.on_window_event(window, event);
  if (event.close_prevented()) return false;
  // Reached only without a veto: the same hook hears of the destruction before the caller drops
  // the window.
  WindowEvent destroyed(WindowEventKind::Destroyed);
  if (builder.on_window_event) builder.on_window_event(window, destroyed);
  return true;
}

void deliver_end_signal(ShellBuilder& builder, Shell& app, EndSignals& signals) {
  // When take gives false, nothing is done.
  if (!signals.take()) return;
  if (builder.on_end_signal) {
    builder.on_end_signal(app);
  } else {
    app.request_exit(0);
  }
}

}  // namespace detail

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL, so "a\0b\0" gives "a" then "b". After the last NUL, start equals
  // the size and the loop stops without adding an empty entry, while "a\0\0b" keeps the empty
  // argument in the middle.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace {

void* thread_entry(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("thread attributes unavailable");
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // pthread_create wants a non-const pointer, but fn is only called through it, and the join below
  // keeps it alive for the thread's whole run. If setting the stack size failed, no thread starts
  // and that error is returned.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()).message());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tvl::platform
