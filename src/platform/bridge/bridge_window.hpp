#pragma once

#include <string>

#include "common/json.hpp"
#include "platform/shell.hpp"

namespace tvl::platform::bridge {

// The bridge's simulated window: the flags change as a real window's would. Main loop only.
class BridgeWindow final : public Window {
 public:
  BridgeWindow(Shell& shell, const WindowConfig& config);

  const std::string& label() const override { return label_; }
  Shell& shell() override { return shell_; }
  Status unminimize() override;
  Status minimize() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status toggle_maximize() override;
  Status set_icon(const Icon& icon) override;

  // {"visible":b,"minimized":b,"focused":b,"title":s}
  json::Json state() const;

 private:
  Shell& shell_;
  std::string label_;
  std::string title_;
  bool visible_;
  bool focused_;
  bool minimized_ = false;
  bool maximized_;
  Icon icon_;
};

}  // namespace tvl::platform::bridge
