// The tray as built and the pointer events its icon handler acts on, over a shell of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/tray.hpp"

namespace tvl::app {
namespace {

// A shell whose main loop is the test's thread and whose window records what is done to it.
class RecordingShell final : public platform::Shell {
 public:
  // Each window operation appends its own name to the owning shell's calls and succeeds, so a test
  // can compare the exact order of operations on the one window, whose label is always "main".
  class RecordingWindow final : public platform::Window {
   public:
    explicit RecordingWindow(RecordingShell& shell) : shell_(shell) {}
    const std::string& label() const override { return label_; }
    platform::Shell& shell() override { return shell_; }
    Status unminimize() override { return note("unminimize"); }
    Status minimize() override { return note("minimize"); }
    Status show() override { return note("show"); }
    Status hide() override { return note("hide"); }
    Status set_focus() override { return note("set_focus"); }
    Status toggle_maximize() override { return note("toggle_maximize"); }
    Status set_icon(const platform::Icon&) override { return note("set_icon"); }

   private:
    // Writes into the shell's calls vector, which shell emits and exits also use, so window
    // operations and shell actions land in one log in the order they happened; returns a
    // default-constructed Status.
    Status note(std::string op) {
      shell_.calls.push_back(std::move(op));
      return {};
    }
    RecordingShell& shell_;
    std::string label_ = "main";
  };

  // The window keeps a reference to the shell that is still being built; it only stores it, and
  // uses it once a test drives an operation.
  RecordingShell() : Shell(app_config(), {"tovrel-download-manager"}), window_(*this) {}

  // Runs each posted task at once on the caller's thread and reports it as the main thread, so
  // anything the code under test posts has taken effect before the call returns and the test can
  // check calls straight after.
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  // Only the label "main" resolves; any other label gets nullptr, which is the no-window case for
  // the code under test.
  platform::Window* get_window(std::string_view label) override {
    return label == "main" ? &window_ : nullptr;
  }
  // Keeps the spec so tests can read its fields and call its handlers directly; tray_icon_shown
  // then follows whether a spec was stored.
  Status create_tray(platform::TraySpec spec) override {
    tray = std::move(spec);
    return {};
  }
  bool tray_icon_shown() const override { return tray.has_value(); }
  // Records the event and payload separated by single spaces, as in "emit open-browser-settings
  // null" for the browser menu item.
  Status emit(std::string_view event, std::string_view payload) override {
    calls.push_back("emit " + std::string(event) + " " + std::string(payload));
    return {};
  }
  // Only records the code; nothing stops, so the test keeps running after a quit.
  void request_exit(int code) override { calls.push_back("exit " + std::to_string(code)); }

  std::vector<std::string> calls;
  std::optional<platform::TraySpec> tray;

 private:
  RecordingWindow window_;
};

// The calls expected whenever the main window is brought forward, in this order.
const std::vector<std::string> FORWARD = {"unminimize", "show", "set_focus"};

TEST(Tray, IsBuiltWithItsIdIconTooltipAndFiveItems) {
  RecordingShell shell;
  ASSERT_TRUE(build_tray(shell).has_value());
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->id, "tvl-tray");
  EXPECT_EQ(shell.tray->tooltip, "Tovrel Download Manager");
  // False means a left click reaches on_click and not the menu.
  EXPECT_FALSE(shell.tray->menu_on_left_click);
  EXPECT_EQ(shell.tray->icon.width, 32u);
  EXPECT_EQ(shell.tray->icon.height, 32u);
  // The icon is 32 by 32 pixels at four bytes each: 32 × 32 × 4 = 4096.
  EXPECT_EQ(shell.tray->icon.rgba.size(), 4096u);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : shell.tray->menu) items.emplace_back(item.id, item.text);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"open", "Open Tovrel Download Manager"},
                                                                     {"pause_all", "Pause all downloads"},
                                                                     {"resume_all", "Resume queued/paused"},
                                                                     {"browser", "Browser integration"},
                                                                     {"quit", "Quit"}}));
  // The shell's click is the left button's release.
  shell.tray->on_click(shell);
  EXPECT_EQ(shell.calls, FORWARD);
}

// Left-button down, other buttons, double clicks and enter, move or leave must all leave calls
// empty; only a left click's release forwards the window.
TEST(Tray, OnlyTheLeftReleaseShowsTheWindow) {
  using E = TrayIconEvent;
  const std::vector<E> ignored = {
      {E::Kind::click, E::Button::left, E::ButtonState::down},
      {E::Kind::click, E::Button::right, E::ButtonState::up},
      {E::Kind::click, E::Button::middle, E::ButtonState::up},
      {E::Kind::double_click, E::Button::left, E::ButtonState::up},
      {E::Kind::enter, E::Button::left, E::ButtonState::up},
      {E::Kind::move, E::Button::left, E::ButtonState::up},
      {E::Kind::leave, E::Button::left, E::ButtonState::up},
  };
  RecordingShell shell;
  for (const auto& event : ignored) on_tray_icon_event(shell, event);
  EXPECT_TRUE(shell.calls.empty());
  on_tray_icon_event(shell, {E::Kind::click, E::Button::left, E::ButtonState::up});
  EXPECT_EQ(shell.calls, FORWARD);
}

// Each case gets a fresh shell so one id's calls never leak into the next; ids match exactly, so
// "Quit" with a capital and the empty id do nothing.
TEST(Tray, MenuItemsWithoutDownloads) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"open", FORWARD},
      {"browser", {"unminimize", "show", "set_focus", "emit open-browser-settings null"}},
      {"quit", {"exit 0"}},
      // Without a registered state the download items have nothing to act on.
      {"pause_all", {}},
      {"resume_all", {}},
      {"Quit", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    on_tray_menu_event(shell, c.id);
    EXPECT_EQ(shell.calls, c.calls) << c.id;
  }
}

}  // namespace
}  // namespace tvl::app
