/*
 * Acts as a minimal system-tray manager on the display named by the environment. start() opens its
 * own connection, takes the per-screen _NET_SYSTEM_TRAY_S<n> selection through a hidden 1x1
 * window, maps a white SIZE by SIZE container at X, Y and broadcasts MANAGER on the root window,
 * then hands the connection to a background thread. After that, run() is the only reader of
 * events: it docks each requesting icon into the container and publishes the icon through the
 * atomic docked_. The destructor sets stop_, joins the thread and only then closes the display.
 */
#include "tray_host.hpp"

#include <poll.h>

#include <string>

#include "support/poll.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tvl::test {
namespace {

// Values matched against or written into data.l[1] of the tray-opcode and XEmbed client messages.
constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;

}  // namespace

TrayHost::~TrayHost() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

bool TrayHost::start() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  display_ = d;
  const Window root = DefaultRootWindow(d);
  const Atom selection =
      XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  xembed_ = XInternAtom(d, "_XEMBED", False);

  // The manager window is never mapped; it exists only to own the selection and to carry the
  // orientation property.
  const Window manager = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  long horizontal = 0;
  XChangeProperty(d, manager, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal), 1);
  XSetSelectionOwner(d, selection, manager, CurrentTime);
  // Setting the owner reports no failure, so reading it back is the only check that this host
  // became the tray; display_ is already set, so the destructor still closes it.
  if (XGetSelectionOwner(d, selection) != manager) return false;
  container_ = XCreateSimpleWindow(d, root, X, Y, SIZE, SIZE, 0, 0, WhitePixel(d, DefaultScreen(d)));
  XMapWindow(d, container_);

  // Icons made before the selection was taken learn of the tray from this broadcast.
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = XInternAtom(d, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(manager);
  XSendEvent(d, root, False, StructureNotifyMask, &announce);
  XSync(d, False);
  // The thread starts only after XSync, so every request above has reached the server before run()
  // takes over the same connection.
  thread_ = std::thread([this] { run(); });
  return true;
}

bool TrayHost::wait_docked(std::chrono::milliseconds limit) const {
  // Checks the atomic every 50 ms; it becomes true once any icon has docked, even if a later dock
  // replaced it.
  return poll_until(
      limit, [this] { return docked_ != 0; }, std::chrono::milliseconds(50));
}

void TrayHost::run() {
  Display* d = static_cast<Display*>(display_);
  while (!stop_) {
    // Drains every queued event before sleeping; anything that is not a dock request on the tray
    // opcode is dropped.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != ClientMessage || ev.xclient.message_type != opcode_ ||
          ev.xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK)
        continue;
      const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
      // As a real tray does: should the tray end, the icon goes back to the root window instead
      // of being destroyed with the tray's window.
      XAddToSaveSet(d, icon);
      XReparentWindow(d, icon, container_, 0, 0);
      XResizeWindow(d, icon, SIZE, SIZE);
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed_;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
      // data.l[3] names the container as the embedder; the other unset slots stay 0 from the zero
      // initialisation.
      notify.xclient.data.l[3] = static_cast<long>(container_);
      XSendEvent(d, icon, False, NoEventMask, &notify);
      XMapRaised(d, icon);
      XSync(d, False);
      // Published after XSync, so a reader that sees a non-zero value finds the icon already
      // reparented and mapped on the server.
      docked_ = icon;
    }
    // Waits at most 50 ms for input, which bounds how long the destructor's join takes after stop_
    // is set.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 50);
  }
}

}  // namespace tvl::test
