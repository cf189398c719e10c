// The window services the runner is written against, on X11 (Xlib and
// XRandR). They keep the semantics the runner relies on: registered window
// classes with one window procedure each, messages delivered through a
// blocking loop (GetMessage / DispatchMessage, quit by PostQuitMessage),
// destruction announced with WM_DESTROY before the window goes, hidden
// windows until someone shows them, per-monitor DPI and a last-error code.
//
// Mapping: a window is an X window; its class name is its WM_CLASS; Expose
// is WM_PAINT, ConfigureNotify WM_SIZE, FocusIn/Out WM_ACTIVATE, the window
// manager's WM_DELETE_WINDOW WM_CLOSE, DestroyNotify WM_DESTROY. The DPI is
// Xft.dpi when the resource database sets it, else the monitor's (XRandR
// pixels over millimetres); a change of either sends WM_DPICHANGED with a
// suggested rectangle. The theme setting "AppsUseLightTheme" is a resource
// of the same database, and its change is WM_DWMCOLORIZATIONCOLORCHANGED
// (and WM_FONTCHANGE, as the Xft font settings are resources too);
// the dark title bar is the _GTK_THEME_VARIANT hint that window managers read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace nimbra::runner::platform {

using Hwnd = unsigned long;  // an X window; 0 is none
using WParam = uint64_t;
using LParam = int64_t;
using LResult = int64_t;
using WndProc = LResult (*)(Hwnd, uint32_t, WParam, LParam);

inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmSize = 0x0005;
inline constexpr uint32_t kWmActivate = 0x0006;
inline constexpr uint32_t kWmPaint = 0x000F;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmFontChange = 0x001D;
inline constexpr uint32_t kWmNcCreate = 0x0081;
inline constexpr uint32_t kWmDpiChanged = 0x02E0;
inline constexpr uint32_t kWmDwmColorizationColorChanged = 0x0320;
inline constexpr uint32_t kWmApp = 0x8000;

inline constexpr uint32_t kCsVRedraw = 0x1;
inline constexpr uint32_t kCsHRedraw = 0x2;
inline constexpr uint32_t kWsOverlappedWindow = 0x00CF0000;
inline constexpr uint32_t kWsChild = 0x40000000;
inline constexpr uint32_t kSwpNoZOrder = 0x4;
inline constexpr uint32_t kSwpNoActivate = 0x10;

struct Point {
  int x = 0, y = 0;
};
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
struct Msg {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};
// What WM_NCCREATE's lparam points to.
struct CreateStruct {
  void* create_params = nullptr;
};

struct WindowClass {
  std::string name;
  uint32_t style = 0;
  WndProc proc = nullptr;
  bool arrow_cursor = true;
  int icon_resource = 0;  // 0: none
  bool background = false;
};

int GetLastError();
void SetLastError(int code);

// An icon group: images of 32-bit ARGB pixels, as width, height, then the rows.
// A class naming it puts them on each of its windows (_NET_WM_ICON).
void RegisterIconResource(int id, std::vector<unsigned long> images);

bool RegisterWindowClass(const WindowClass& cls);
void UnregisterWindowClass(const std::string& name);

// WM_NCCREATE (lparam: a CreateStruct*) and WM_CREATE reach the procedure
// before this returns. 0 on failure, with the last error set.
Hwnd CreateWindowEx(uint32_t ex_style, const std::string& cls, const std::string& title, uint32_t style, int x,
                    int y, int width, int height, Hwnd parent, void* create_params);
bool DestroyWindow(Hwnd hwnd);
LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
void SetWindowUserData(Hwnd hwnd, void* data);
void* GetWindowUserData(Hwnd hwnd);
bool IsWindow(Hwnd hwnd);

// False once WM_QUIT is taken.
bool GetMessage(Msg* msg);
void TranslateMessage(const Msg& msg);
LResult DispatchMessage(const Msg& msg);
void PostQuitMessage(int code);
bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);

bool GetClientRect(Hwnd hwnd, Rect* rect);
bool MoveWindow(Hwnd hwnd, int x, int y, int width, int height, bool repaint);
bool SetWindowPos(Hwnd hwnd, int x, int y, int width, int height, uint32_t flags);
void SetFocus(Hwnd hwnd);
Hwnd SetParent(Hwnd child, Hwnd parent);
Hwnd GetAncestorRoot(Hwnd hwnd);  // the top-level window holding hwnd
void ShowWindow(Hwnd hwnd);
void InvalidateRect(Hwnd hwnd);

using Monitor = intptr_t;  // 0: none
Monitor MonitorFromPoint(Point p);  // the nearest monitor
unsigned DpiForMonitor(Monitor m);

// The "AppsUseLightTheme" value, when the resource database has one.
std::optional<uint32_t> ReadAppsUseLightTheme();
void SetImmersiveDarkMode(Hwnd hwnd, bool dark);

// A modal error box with one OK button; without a display its text goes
// to standard error.
void MessageBoxError(const std::string& caption, const std::string& text);

// The connection the windows live on (opened on first use), or null.
Display* XDisplay();

}  // namespace nimbra::runner::platform
