#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace tvl::test {

// A notification area for the tray icons of $DISPLAY: owns the screen's system-tray selection and
// embeds each icon that asks to dock (XEmbed) into one small window on the screen, so that real
// pointer clicks can reach it. Without one, a GTK tray icon is never shown anywhere.
class TrayHost {
 public:
  static constexpr int X = 1560, Y = 960, SIZE = 32;  // away from the centred main window

  TrayHost() = default;
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  ~TrayHost();

  // False when the selection is someone else's or the display cannot be opened.
  bool start();
  // Waits until an icon is docked.
  bool wait_docked(std::chrono::milliseconds limit) const;
  // The docked icon's window; 0 before one docked.
  unsigned long icon() const { return docked_; }

 private:
  void run();

  void* display_ = nullptr;
  unsigned long container_ = 0;
  unsigned long opcode_ = 0;
  unsigned long xembed_ = 0;
  std::atomic<unsigned long> docked_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tvl::test
