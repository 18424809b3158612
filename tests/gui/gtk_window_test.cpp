// The real program with its GTK window on a virtual X server: the window, the page WebKit paints in
// it, the close request, the hidden start and the hand-over of a second start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "tray_host.hpp"
#include "x_server.hpp"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tvl::test::read_text;
using namespace std::chrono_literals;
using tvl::test::end_process;
using tvl::test::poll_until;
using tvl::test::spawn;
using tvl::test::wait_exit;
using tvl::test::XServer;

constexpr char TITLE[] = "Tovrel Download Manager";
constexpr int SCREEN_W = tvl::test::XServer::WIDTH, SCREEN_H = tvl::test::XServer::HEIGHT;
// Looks that start a program (xwininfo, xwd) come less often than questions over the X connection.
constexpr auto PROGRAM_POLL = 100ms;

std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

struct WindowInfo {
  unsigned long id = 0;
  int width = 0, height = 0, x = 0, y = 0;
};

// One of the program's windows among the top-level windows, by its title and size: the main window,
// or the tray icon's small one (GTK's helper windows carry the title too).
std::optional<WindowInfo> find_titled_window(bool main) {
  std::istringstream lines(output_of("xwininfo -root -tree 2>/dev/null"));
  static const std::regex row(R"(^\s*(0x[0-9a-f]+) \"([^\"]*)\".*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s)");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row) || m[2] != TITLE) continue;
    WindowInfo w{std::stoul(m[1], nullptr, 16), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                 std::stoi(m[6])};
    if (main ? w.width >= 1000 : (w.width > 10 && w.width < 100)) return w;
  }
  return std::nullopt;
}

std::optional<WindowInfo> find_main_window() {
  return find_titled_window(true);
}

class XConnection {
 public:
  // A window that is gone is an answer for the test, not a reason for Xlib to end it unreported.
  XConnection() : d_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XConnection() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool viewable(unsigned long window) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d_, window, &attrs)) return false;
    return attrs.map_state == IsViewable;
  }
  // What a window manager's close button sends.
  void request_close(unsigned long window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, window, False, NoEventMask, &ev);
    XFlush(d_);
  }
  // A real pointer button, as the user presses or releases it at (x, y).
  void button(int x, int y, unsigned int number, bool press) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, number, press ? True : False, CurrentTime);
    XFlush(d_);
  }
  // An override-redirect window on the screen at least `min_height` high (a popped-up menu).
  bool popup_shown(int min_height) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs{};
      found = XGetWindowAttributes(d_, children[i], &attrs) && attrs.override_redirect &&
              attrs.map_state == IsViewable && attrs.height >= min_height;
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  // From now on, what clients ask of the window manager about the top-level windows reaches us.
  void watch_root() {
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  // Whether `window` asked to be minimised (the ICCCM iconify request) within `limit`.
  bool iconify_requested(unsigned long window, std::chrono::milliseconds limit) {
    const Atom change_state = XInternAtom(d_, "WM_CHANGE_STATE", False);
    return poll_until(
        limit,
        [&] {
          while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == change_state &&
                ev.xclient.window == window && ev.xclient.data.l[0] == IconicState)
              return true;
          }
          return false;
        },
        50ms);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_;
};

// A screenshot in the XWD format that xwd writes: a big-endian header, the colour map, the pixels.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

std::optional<Screenshot> read_xwd(const std::string& data) {
  if (data.size() < 100) return std::nullopt;
  auto field = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + i * 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  };
  const std::uint32_t header_size = field(0), format = field(2), width = field(4), height = field(5);
  const std::uint32_t byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12);
  const std::uint32_t red_mask = field(14), green_mask = field(15), blue_mask = field(16),
                      colours = field(19);
  constexpr std::uint32_t ZPIXMAP = 2;
  if (format != ZPIXMAP || (bits_per_pixel != 24 && bits_per_pixel != 32)) return std::nullopt;
  const std::size_t start = header_size + static_cast<std::size_t>(colours) * 12;
  if (data.size() < start + static_cast<std::size_t>(bytes_per_line) * height) return std::nullopt;
  auto channel = [](std::uint32_t v, std::uint32_t mask) {
    if (mask == 0) return 0u;
    return (v & mask) >> std::countr_zero(mask);
  };
  Screenshot shot{static_cast<int>(width), static_cast<int>(height), {}};
  shot.rgb.reserve(static_cast<std::size_t>(width) * height);
  const std::size_t step = bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row =
        reinterpret_cast<const unsigned char*>(data.data()) + start + std::size_t(y) * bytes_per_line;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * step;
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < step; ++b) {
        // byte_order 0: the least significant byte first.
        v |= std::uint32_t(p[b]) << (8 * (byte_order == 0 ? b : step - 1 - b));
      }
      shot.rgb.push_back((channel(v, red_mask) << 16) | (channel(v, green_mask) << 8) |
                         channel(v, blue_mask));
    }
  }
  return shot;
}

bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

struct PageColours {
  std::size_t distinct = 0;
  std::size_t stage = 0;  // pixels of the light theme's page background
};

PageColours colours_in(const Screenshot& shot, const WindowInfo& w) {
  constexpr std::uint32_t STAGE = 0xf2efe8;
  PageColours out;
  std::set<std::uint32_t> seen;
  for (int y = std::max(0, w.y); y < std::min(shot.height, w.y + w.height); ++y) {
    for (int x = std::max(0, w.x); x < std::min(shot.width, w.x + w.width); ++x) {
      std::uint32_t c = shot.at(x, y);
      seen.insert(c);
      // The page lays it under a soft gradient, so nearly equal counts too.
      if (near_colour(c, STAGE, 2)) ++out.stage;
    }
  }
  out.distinct = seen.size();
  return out;
}

class GtkWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.start(tmp_ / "xvfb.log"))
      GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
    environment_.set("DISPLAY", x_.display());
    for (const char* dir : {"home", "data", "runtime", "downloads"}) fs::create_directories(tmp_ / dir);
    fs::permissions(tmp_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      std::string key = kv.substr(0, eq);
      // Nothing of the caller's user, session or shell choice leaks in; the GTK shell is the default.
      if (key == "HOME" || key.starts_with("XDG_") || key.starts_with("TVL_") ||
          key == "DBUS_SESSION_BUS_ADDRESS")
        continue;
      env_[key] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    env_["HOME"] = (tmp_ / "home").string();
    env_["XDG_DATA_HOME"] = (tmp_ / "data").string();
    env_["XDG_RUNTIME_DIR"] = (tmp_ / "runtime").string();
    env_["XDG_DOWNLOAD_DIR"] = (tmp_ / "downloads").string();
  }

  void TearDown() override { end_process(app_); }

  pid_t start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (fs::path(TVL_BIN_DIR) / "tovrel-download-manager").string());
    return spawn(args, env_, tmp_ / "app-stderr.txt");
  }

  std::string app_stderr() { return read_text(tmp_ / "app-stderr.txt"); }

  // WebKit paints some time after the window maps: looks again until the page shows.
  ::testing::AssertionResult wait_painted(const WindowInfo& w) {
    const fs::path shot_path = fs::path(TVL_GUI_OUT_DIR) / "gtk-window.xwd";
    PageColours seen;
    bool painted = poll_until(
        30s,
        [&] {
          std::string cmd = "xwd -root -silent -out '" + shot_path.string() + "'";
          if (std::system(cmd.c_str()) != 0) return false;
          auto shot = read_xwd(read_text(shot_path));
          if (!shot) return false;
          seen = colours_in(*shot, w);
          return seen.distinct >= 50 && seen.stage >= 1000;
        },
        PROGRAM_POLL);
    if (painted) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "distinct colours " << seen.distinct << ", page-background pixels " << seen.stage
           << "; screenshot in " << shot_path << "; program stderr:\n"
           << app_stderr();
  }

  // Waits for the window to exist; fails the test with the program's own words when it does not.
  std::optional<WindowInfo> wait_window() {
    std::optional<WindowInfo> w;
    poll_until(
        30s, [&] { return (w = find_main_window()).has_value() || wait_exit(app_, 0ms).has_value(); },
        PROGRAM_POLL);
    return w;
  }

  // A hand-over: the later start ends at once with 0.
  void second_start_hands_over() {
    pid_t later = start();
    ASSERT_GT(later, 0);
    auto code = wait_exit(later, 20s);
    if (!code) end_process(later);
    EXPECT_EQ(code, std::optional<int>(0)) << app_stderr();
  }

  tvl::test::TempDir tmp_;
  XServer x_;
  tvl::test::ScopedEnvironment environment_;  // this process's
  std::map<std::string, std::string> env_;    // the program's
  pid_t app_ = -1;
};

TEST_F(GtkWindow, OpensCentredAndPaintsThePageThenHidesToTheTrayAndComesBackOnASecondStart) {
  tvl::test::TrayHost tray;
  ASSERT_TRUE(tray.start()) << "the system tray selection is taken";
  app_ = start();
  ASSERT_GT(app_, 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << "no window titled \"" << TITLE << "\"; program stderr:\n" << app_stderr();
  // Without a window manager the window can be seen at 0,0 for a moment before it is moved.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       w && (w->x != (SCREEN_W - 1440) / 2 || w->y != (SCREEN_H - 860) / 2) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    w = wait_window();
  }
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 1440);
  EXPECT_EQ(w->height, 860);
  EXPECT_EQ(w->x, (SCREEN_W - 1440) / 2);
  EXPECT_EQ(w->y, (SCREEN_H - 860) / 2);
  XConnection x;
  ASSERT_TRUE(x.ok());
  // The window can exist before its showing reaches the server.
  EXPECT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); })) << app_stderr();

  EXPECT_TRUE(wait_painted(*w));

  // The window manager's close keeps the program in the tray (the default setting).
  ASSERT_TRUE(tray.wait_docked(30s)) << "the tray icon never docked; program stderr:\n" << app_stderr();
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(tray.icon()); })) << app_stderr();
  x.request_close(w->id);
  EXPECT_TRUE(poll_until(10s, [&] { return !x.viewable(w->id); }))
      << "the window stayed on the screen; program stderr:\n"
      << app_stderr();
  EXPECT_FALSE(wait_exit(app_, 500ms)) << "the program ended on close; stderr:\n" << app_stderr();

  second_start_hands_over();
  EXPECT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); }))
      << "the hand-over did not show the window; program stderr:\n"
      << app_stderr();

  // A session that ends quits the program as its tray's Quit does.
  ::kill(app_, SIGTERM);
  EXPECT_EQ(wait_exit(app_, 20s), std::optional<int>(0)) << app_stderr();
}

TEST_F(GtkWindow, BackgroundStartStaysHiddenAndCloseEndsTheProgramWhenNotKeptInTheTray) {
  fs::path settings = tmp_ / "data" / "Tovrel" / "TVL" / "settings.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << R"({"close_to_tray": false})";

  app_ = start({"--background"});
  ASSERT_GT(app_, 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << "program stderr:\n" << app_stderr();
  XConnection x;
  ASSERT_TRUE(x.ok());
  // The window is made visible and the end of start-up hides it; after that it stays hidden. The
  // window can exist before its showing reaches the server, so the tray icon, made just before
  // the hiding, marks the end of start-up.
  EXPECT_TRUE(poll_until(
      30s, [] { return find_titled_window(false).has_value(); }, PROGRAM_POLL))
      << "no tray icon window; program stderr:\n"
      << app_stderr();
  EXPECT_TRUE(poll_until(20s, [&] { return !x.viewable(w->id); })) << app_stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(x.viewable(w->id));

  second_start_hands_over();
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); }))
      << "the hand-over did not show the window; program stderr:\n"
      << app_stderr();

  x.request_close(w->id);
  EXPECT_EQ(wait_exit(app_, 20s), std::optional<int>(0)) << app_stderr();
}

// A desktop without a notification area: hiding would leave the window with no way back, so a
// close minimises it. The icon is looked at on each close: once it docks, a close hides again.
TEST_F(GtkWindow, ClosingMinimisesWhileNoTrayHoldsTheIconAndHidesOnceItDocks) {
  app_ = start();
  ASSERT_GT(app_, 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << "program stderr:\n" << app_stderr();
  XConnection x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); })) << app_stderr();
  // The icon is made at the end of start-up, after the close handler is in place.
  ASSERT_TRUE(poll_until(
      30s, [] { return find_titled_window(false).has_value(); }, PROGRAM_POLL))
      << "no tray icon window; program stderr:\n"
      << app_stderr();

  x.watch_root();
  x.request_close(w->id);
  EXPECT_TRUE(x.iconify_requested(w->id, 10s)) << "the close did not minimise; stderr:\n" << app_stderr();
  // No window manager acts on it here, so the window stays mapped: it was not hidden.
  EXPECT_TRUE(x.viewable(w->id)) << "the close hid the window with no tray to bring it back";
  EXPECT_FALSE(wait_exit(app_, 500ms)) << "the program ended on close; stderr:\n" << app_stderr();

  tvl::test::TrayHost tray;
  ASSERT_TRUE(tray.start()) << "the system tray selection is taken";
  ASSERT_TRUE(tray.wait_docked(30s)) << "the tray icon never docked; program stderr:\n" << app_stderr();
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(tray.icon()); })) << app_stderr();
  x.request_close(w->id);
  EXPECT_TRUE(poll_until(10s, [&] { return !x.viewable(w->id); }))
      << "the close did not hide the window to the docked icon; stderr:\n"
      << app_stderr();
  EXPECT_FALSE(x.iconify_requested(w->id, 500ms)) << "the close minimised although the icon is docked";
}

// Clicks on the icon in a notification area: the window comes back when the left button is
// released, not while it is held; the right button opens the menu and leaves the window hidden.
TEST_F(GtkWindow, TheTrayIconShowsTheWindowOnTheLeftButtonsRelease) {
  tvl::test::TrayHost tray;
  ASSERT_TRUE(tray.start()) << "the system tray selection is taken";
  app_ = start({"--background"});
  ASSERT_GT(app_, 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << "program stderr:\n" << app_stderr();
  ASSERT_TRUE(tray.wait_docked(30s)) << "the tray icon never docked; program stderr:\n" << app_stderr();
  XConnection x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(poll_until(20s, [&] { return !x.viewable(w->id); })) << app_stderr();
  // The icon maps itself inside the tray once it knows it is embedded.
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(tray.icon()); })) << app_stderr();

  // The icon sizes itself (16 x 16) at the tray's top left corner.
  constexpr int ICON_X = tvl::test::TrayHost::X + 6, ICON_Y = tvl::test::TrayHost::Y + 6;
  x.button(ICON_X, ICON_Y, 1, true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(x.viewable(w->id)) << "the window came back on the press";
  EXPECT_FALSE(x.popup_shown(100)) << "a left click opened the menu";
  x.button(ICON_X, ICON_Y, 1, false);
  EXPECT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); }))
      << "the release did not show the window; program stderr:\n"
      << app_stderr();

  x.request_close(w->id);
  ASSERT_TRUE(poll_until(10s, [&] { return !x.viewable(w->id); })) << app_stderr();
  x.button(ICON_X, ICON_Y, 3, true);
  x.button(ICON_X, ICON_Y, 3, false);
  EXPECT_TRUE(poll_until(10s, [&] { return x.popup_shown(100); })) << "no menu; stderr:\n" << app_stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(x.viewable(w->id)) << "a right click showed the window";
}

// The notification area goes away (its program ends) while the window is hidden in it: without
// the icon the window would have no way back, so it is shown again.
TEST_F(GtkWindow, AHiddenWindowComesBackWhenTheTrayGoesAway) {
  std::optional<tvl::test::TrayHost> tray(std::in_place);
  ASSERT_TRUE(tray->start()) << "the system tray selection is taken";
  app_ = start({"--background"});
  ASSERT_GT(app_, 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << "program stderr:\n" << app_stderr();
  ASSERT_TRUE(tray->wait_docked(30s)) << "the tray icon never docked; program stderr:\n" << app_stderr();
  XConnection x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(poll_until(20s, [&] { return !x.viewable(w->id); })) << app_stderr();
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(tray->icon()); })) << app_stderr();
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(x.viewable(w->id)) << "the window came back while the tray was there";

  tray.reset();
  EXPECT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); }))
      << "the window stayed hidden with no tray to bring it back; program stderr:\n"
      << app_stderr();
  EXPECT_FALSE(wait_exit(app_, 0ms)) << "the program ended; stderr:\n" << app_stderr();
}

// A right click anywhere on the page opens no menu of the web view (Back, Forward, Stop, Reload).
TEST_F(GtkWindow, ARightClickOnThePageOpensNoMenu) {
  app_ = start();
  ASSERT_GT(app_, 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << "program stderr:\n" << app_stderr();
  XConnection x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(poll_until(10s, [&] { return x.viewable(w->id); })) << app_stderr();
  ASSERT_TRUE(wait_painted(*w));
  // The window may still be moving to the centre: the point is taken from where it ends up.
  std::this_thread::sleep_for(1s);
  w = find_main_window();
  ASSERT_TRUE(w);
  for (auto [fx, fy] : {std::pair{0.5, 0.5}, std::pair{0.3, 0.9}, std::pair{0.08, 0.5}}) {
    const int px = w->x + static_cast<int>(w->width * fx), py = w->y + static_cast<int>(w->height * fy);
    x.button(px, py, 3, true);
    x.button(px, py, 3, false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(x.popup_shown(40)) << "a menu opened at " << px << "," << py;
    x.button(5, 5, 1, true);  // a click elsewhere closes a menu that did open
    x.button(5, 5, 1, false);
  }
  EXPECT_FALSE(wait_exit(app_, 0ms)) << "the program ended; stderr:\n" << app_stderr();

  // Ctrl-C in the terminal that started it.
  ::kill(app_, SIGINT);
  EXPECT_EQ(wait_exit(app_, 20s), std::optional<int>(0)) << app_stderr();
}

TEST(Xwd, ReadsPackedAndPaddedPixelsThroughTheMasks) {
  // Two pixels of 24 bits, least significant byte first, rows padded to 8 bytes.
  std::string file(100, '\0');
  auto put = [&](int i, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) file[i * 4 + b] = static_cast<char>(v >> (24 - 8 * b));
  };
  put(0, 100);
  put(2, 2);
  put(4, 2);
  put(5, 1);
  put(7, 0);
  put(11, 24);
  put(12, 8);
  put(14, 0xff0000);
  put(15, 0x00ff00);
  put(16, 0x0000ff);
  put(19, 0);
  file += std::string("\xe8\xef\xf2\x37\x5c\x1d\0\0", 8);
  auto shot = read_xwd(file);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->at(0, 0), 0xf2efe8u);
  EXPECT_EQ(shot->at(1, 0), 0x1d5c37u);
  EXPECT_FALSE(read_xwd(file.substr(0, 104))) << "a cut file must not be read";
}

}  // namespace
