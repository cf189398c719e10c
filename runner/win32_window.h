// The main window's base: a top-level window of the runner's own class whose
// messages reach HandleMessage, sized for its monitor's DPI, themed from the
// system setting, hosting one child content window.
#pragma once

#include <string>

#include "runner/platform/window_system.h"

namespace nimbra::runner {

inline constexpr char kWindowClassName[] = "FLUTTER_RUNNER_WIN32_WINDOW";

class Win32Window {
 public:
  struct Point {
    int x, y;
  };
  struct Size {
    int width, height;
  };

  Win32Window();
  virtual ~Win32Window();

  // Origin and size in logical pixels (96 DPI). False when the window or its
  // content could not be made.
  bool Create(const std::string& title, const Point& origin, const Size& size);
  void Destroy();
  void AttachContent(platform::Hwnd content);
  platform::Hwnd GetHandle() const { return window_handle_; }
  void SetQuitWhenClosed(bool quit_when_closed) { quit_when_closed_ = quit_when_closed; }
  platform::Rect ClientArea() const;

  static platform::LResult WindowProcedure(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                           platform::LParam lparam);

 protected:
  virtual platform::LResult HandleMessage(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                           platform::LParam lparam);
  virtual bool OnCreated();
  virtual void OnDestroying();

 private:
  bool quit_when_closed_ = false;
  platform::Hwnd window_handle_ = 0;
  platform::Hwnd child_content_ = 0;
};

// Sets the dark title bar exactly when "AppsUseLightTheme" reads 0; an
// unreadable value changes nothing.
void ApplySystemTheme(platform::Hwnd window);

}  // namespace nimbra::runner
