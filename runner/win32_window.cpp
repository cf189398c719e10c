/*
 * Connects the windows of one class to the objects that own them and handles their size, focus,
 * theme and closing. Create passes the object through CreateWindowEx; WindowProcedure stores it
 * with the window at WM_NCCREATE and sends later messages to its HandleMessage. The class is
 * registered at the first Create and dropped when the last object goes, tracked by two globals
 * without a lock, so the objects belong on one thread.
 */
#include "runner/win32_window.h"

#include "runner/icon.h"

namespace nimbra::runner {

namespace {

// Counts Win32Window objects, whether or not they have a window.
int g_active_windows = 0;
bool g_class_registered = false;

void RegisterOurClass() {
  if (g_class_registered) return;
  // The icon goes in before the class that names it. A failed registration leaves the flag false,
  // so the next Create tries again.
  platform::RegisterIconResource(kIconResource, ProgramIcon());
  g_class_registered = platform::RegisterWindowClass({.name = kWindowClassName,
                                                      .style = platform::kCsHRedraw | platform::kCsVRedraw,
                                                      .proc = Win32Window::WindowProcedure,
                                                      .arrow_cursor = true,
                                                      .icon_resource = kIconResource,
                                                      .background = false});
}

}  // namespace

void ApplySystemTheme(platform::Hwnd window) {
  auto light = platform::ReadAppsUseLightTheme();
  if (!light) return;
  platform::SetImmersiveDarkMode(window, *light == 0);
}

Win32Window::Win32Window() { ++g_active_windows; }

Win32Window::~Win32Window() {
  // Counted down first, so that Destroy sees 0 for the last object and drops the class. In a base
  // destructor virtual calls stay in this class: a derived OnDestroying runs only if Destroy was
  // called earlier.
  --g_active_windows;
  Destroy();
}

bool Win32Window::Create(const std::string& title, const Point& origin, const Size& size) {
  Destroy();
  RegisterOurClass();
  platform::Monitor monitor = platform::MonitorFromPoint({origin.x, origin.y});
  unsigned dpi = platform::DpiForMonitor(monitor);
  // At 144 DPI the scale is 1.5, and a width of 1280 becomes 1920; fractions are cut off.
  double scale = dpi / 96.0;
  platform::Hwnd window = platform::CreateWindowEx(
      0, kWindowClassName, title, platform::kWsOverlappedWindow, static_cast<int>(origin.x * scale),
      static_cast<int>(origin.y * scale), static_cast<int>(size.width * scale), static_cast<int>(size.height * scale), 0,
      this);
  if (!window) return false;
  ApplySystemTheme(window);
  return OnCreated();
}

platform::LResult Win32Window::WindowProcedure(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                               platform::LParam lparam) {
  if (message == platform::kWmNcCreate) {
    auto* cs = reinterpret_cast<platform::CreateStruct*>(lparam);
    // From here on the window finds its object. The handle is set now, not after CreateWindowEx
    // returns, because WM_CREATE reaches HandleMessage before that.
    platform::SetWindowUserData(window, cs->create_params);
    // Non-client DPI scaling is the window manager's on X11: nothing to enable.
    static_cast<Win32Window*>(cs->create_params)->window_handle_ = window;
  } else if (auto* that = static_cast<Win32Window*>(platform::GetWindowUserData(window))) {
    return that->HandleMessage(window, message, wparam, lparam);
  }
  return platform::DefWindowProc(window, message, wparam, lparam);
}

platform::LResult Win32Window::HandleMessage(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                              platform::LParam lparam) {
  switch (message) {
    case platform::kWmDestroy:
      window_handle_ = 0;
      Destroy();
      if (quit_when_closed_) platform::PostQuitMessage(0);
      return 0;
    case platform::kWmDpiChanged: {
      auto* r = reinterpret_cast<const platform::Rect*>(lparam);
      platform::SetWindowPos(window, r->left, r->top, r->right - r->left, r->bottom - r->top,
                             platform::kSwpNoZOrder | platform::kSwpNoActivate);
      return 0;
    }
    case platform::kWmSize: {
      platform::Rect rect = ClientArea();
      if (child_content_) platform::MoveWindow(child_content_, rect.left, rect.top, rect.right - rect.left,
                                               rect.bottom - rect.top, true);
      return 0;
    }
    case platform::kWmActivate:
      if (child_content_) platform::SetFocus(child_content_);
      return 0;
    case platform::kWmDwmColorizationColorChanged:
      ApplySystemTheme(window_handle_);
      return 0;
  }
  return platform::DefWindowProc(window, message, wparam, lparam);
}

void Win32Window::Destroy() {
  // Runs on every call, also on the nested one that WM_DESTROY makes, so an override must bear
  // being called more than once.
  OnDestroying();
  if (window_handle_) {
    platform::Hwnd w = window_handle_;
    // Cleared before DestroyWindow, since WM_DESTROY leads back into Destroy and must not destroy
    // the window again.
    window_handle_ = 0;
    platform::DestroyWindow(w);
  }
  if (g_active_windows == 0 && g_class_registered) {
    platform::UnregisterWindowClass(kWindowClassName);
    g_class_registered = false;
  }
}

void Win32Window::AttachContent(platform::Hwnd content) {
  child_content_ = content;
  // The window must exist by now: both the new parent and the size come from window_handle_.
  platform::SetParent(content, window_handle_);
  platform::Rect frame = ClientArea();
  platform::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, true);
  platform::SetFocus(child_content_);
}

platform::Rect Win32Window::ClientArea() const {
  platform::Rect frame;
  platform::GetClientRect(window_handle_, &frame);
  return frame;
}

bool Win32Window::OnCreated() { return true; }

void Win32Window::OnDestroying() {}

}  // namespace nimbra::runner
