// The main window: hosts the interface engine's view and registers the
// interface's plug-ins.
#pragma once

#include "runner/engine/embedding.h"
#include "runner/win32_window.h"

namespace nimbra::runner {

using EngineProject = engine::FlutterDesktopEngineProperties;

class FlutterWindow : public Win32Window {
 public:
  explicit FlutterWindow(const EngineProject& project);
  ~FlutterWindow() override;

 protected:
  bool OnCreated() override;
  void OnDestroying() override;
  platform::LResult HandleMessage(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                  platform::LParam lparam) override;

 private:
  EngineProject project_;
  engine::FlutterDesktopViewControllerRef controller_ = nullptr;
};

// Registers the fourteen plug-ins, in their fixed order.
void RegisterPlugins(engine::FlutterDesktopEngineRef engine);

}  // namespace nimbra::runner
