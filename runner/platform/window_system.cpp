/*
 * Provides a small Win32-style window layer on top of Xlib. X events are translated into messages
 * on a queue, which GetMessage takes out and DispatchMessage hands to the window class's
 * procedure; creation and destruction call the procedure directly. One State holds the classes,
 * the window records, the queue and the display connection, which Open makes on first need. A
 * class must be registered before a window of it is created. Nothing here locks, so all windows
 * belong on one thread.
 */
#include "runner/platform/window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <vector>

namespace nimbra::runner::platform {

namespace {

// Holds errno values, not Windows codes. Success does not clear it, so it means something only
// after a call that reported failure.
thread_local int g_last_error = 0;

// What is known of a window without asking the server. The size starts as the one asked for at
// creation and afterwards follows ConfigureNotify, so it lags behind MoveWindow until that event
// has been translated.
struct WindowRec {
  const WindowClass* cls = nullptr;
  void* user = nullptr;
  Hwnd parent = 0;  // 0: a top-level window
  int width = 0, height = 0, x = 0, y = 0;
  unsigned dpi = 96;
  bool destroying = false;
  bool gone_from_server = false;  // destroyed by someone else
  Rect suggested;                 // WM_DPICHANGED's rectangle
};

struct State {
  Display* dpy = nullptr;
  // Set by the first Open. A failed connection is not tried again; later calls report the stored
  // open_error.
  bool tried = false;
  int open_error = 0;
  Atom wm_protocols = 0, wm_delete = 0, net_wm_name = 0, utf8 = 0, net_wm_pid = 0, resource_manager = 0,
       gtk_variant = 0, net_wm_icon = 0;
  Cursor arrow = 0;
  std::map<std::string, WindowClass> classes;
  std::map<int, std::vector<unsigned long>> icons;
  std::map<Hwnd, WindowRec> windows;
  std::deque<Msg> posted;
  // Kept apart from the queue so that messages already posted are delivered before the loop ends.
  bool quit = false;
  int quit_code = 0;
};

// Built on first use, so classes and icons can be registered before there is a display connection.
State& S() {
  static State s;
  return s;
}

// Requests on windows that another client already destroyed fail
// harmlessly; the default handler would end the process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

Display* Open() {
  State& s = S();
  if (s.tried) {
    if (!s.dpy) SetLastError(s.open_error);
    return s.dpy;
  }
  s.tried = true;
  // XOpenDisplay need not set errno, so an old value must not pass for its reason; ENXIO stands in
  // when it gives none.
  errno = 0;
  s.dpy = XOpenDisplay(nullptr);
  if (!s.dpy) {
    s.open_error = errno ? errno : ENXIO;
    SetLastError(s.open_error);
    return nullptr;
  }
  XSetErrorHandler(IgnoreXError);
  s.wm_protocols = XInternAtom(s.dpy, "WM_PROTOCOLS", False);
  s.wm_delete = XInternAtom(s.dpy, "WM_DELETE_WINDOW", False);
  s.net_wm_name = XInternAtom(s.dpy, "_NET_WM_NAME", False);
  s.utf8 = XInternAtom(s.dpy, "UTF8_STRING", False);
  s.net_wm_pid = XInternAtom(s.dpy, "_NET_WM_PID", False);
  s.resource_manager = XInternAtom(s.dpy, "RESOURCE_MANAGER", False);
  s.gtk_variant = XInternAtom(s.dpy, "_GTK_THEME_VARIANT", False);
  s.net_wm_icon = XInternAtom(s.dpy, "_NET_WM_ICON", False);
  // Settings changes (DPI, theme) arrive as changes of the root's resources.
  XSelectInput(s.dpy, DefaultRootWindow(s.dpy), PropertyChangeMask);
  return s.dpy;
}

// The pointer holds until the window's record is erased. A window procedure can do that, so look
// the record up again after calling one.
WindowRec* Find(Hwnd h) {
  auto it = S().windows.find(h);
  return it == S().windows.end() ? nullptr : &it->second;
}

// The resource database as it is now (the root's RESOURCE_MANAGER text).
std::string Resources() {
  State& s = S();
  if (!s.dpy) return {};
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // Asks the server each time, since Xlib's own copy dates from when the connection was opened.
  // The length counts 32-bit units, so up to 4 MiB are read.
  if (XGetWindowProperty(s.dpy, DefaultRootWindow(s.dpy), s.resource_manager, 0, 1 << 20, False, XA_STRING, &type,
                         &format, &n, &after, &data) != Success || !data)
    return {};
  std::string out(reinterpret_cast<char*>(data), n);
  XFree(data);
  return out;
}

// The value of a resource whose full name is `name` or ends in "." or "*" and `name`.
std::optional<std::string> Resource(const std::string& db, const std::string& name) {
  std::istringstream in(db);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // For "Xft.dpi", the keys "Xft.dpi", "*Xft.dpi" and "app.Xft.dpi" match, but "MyXft.dpi" does
    // not, as the character before the name is a letter. The first matching line wins.
    bool match = key == name || (key.size() > name.size() && key.ends_with(name) &&
                                 (key[key.size() - name.size() - 1] == '.' || key[key.size() - name.size() - 1] == '*'));
    if (!match) continue;
    std::string value = line.substr(colon + 1);
    // A blank value becomes an empty string, which callers can tell from a missing resource.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return std::nullopt;
}

// Zero means unset or unusable: text that is no number reads as 0, and the range check keeps
// lround's result within unsigned. "95.6" gives 96.
unsigned XftDpi() {
  auto v = Resource(Resources(), "Xft.dpi");
  if (!v) return 0;
  double d = std::strtod(v->c_str(), nullptr);
  return d > 0 && d < 10000 ? static_cast<unsigned>(std::lround(d)) : 0;
}

struct MonitorInfo {
  int x, y, width, height, mm_width;
};

std::vector<MonitorInfo> Monitors() {
  std::vector<MonitorInfo> out;
  Display* dpy = S().dpy;
  if (!dpy) return out;
  int ev, err, n = 0;
  if (XRRQueryExtension(dpy, &ev, &err)) {
    XRRMonitorInfo* m = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    for (int i = 0; i < n; i++) out.push_back({m[i].x, m[i].y, m[i].width, m[i].height, m[i].mwidth});
    if (m) XRRFreeMonitors(m);
  }
  // Without XRandR, or when it lists nothing, the whole screen counts as one monitor, so the list
  // is empty only without a connection.
  if (out.empty()) {
    int scr = DefaultScreen(dpy);
    out.push_back({0, 0, DisplayWidth(dpy, scr), DisplayHeight(dpy, scr), DisplayWidthMM(dpy, scr)});
  }
  return out;
}

unsigned CurrentDpiAt(int x, int y) { return DpiForMonitor(MonitorFromPoint({x, y})); }

void SendDestroy(Hwnd h);

// Destroys the window and the records of it and its children, sending
// WM_DESTROY to each first (the parent before its children).
void DestroyTree(Hwnd h, bool on_server) {
  WindowRec* r = Find(h);
  // Ends the recursion when a WM_DESTROY handler destroys the same window again.
  if (!r || r->destroying) return;
  r->destroying = true;
  SendDestroy(h);
  // Collected after the handler ran, so children it already destroyed or moved elsewhere are left
  // out. The ids are copied because the recursion erases from the map being walked.
  std::vector<Hwnd> children;
  for (auto& [id, rec] : S().windows)
    if (rec.parent == h) children.push_back(id);
  // The server destroys subwindows along with their parent, so only the top of the tree needs a
  // request.
  for (Hwnd c : children) DestroyTree(c, false);
  r = Find(h);
  if (on_server && r && !r->gone_from_server && S().dpy) XDestroyWindow(S().dpy, h);
  S().windows.erase(h);
  if (S().dpy) XFlush(S().dpy);
}

void SendDestroy(Hwnd h) {
  WindowRec* r = Find(h);
  if (r && r->cls && r->cls->proc) r->cls->proc(h, kWmDestroy, 0, 0);
}

// The DPI of a top-level window's monitor may have changed: tell it, with
// the rectangle it would have at the new DPI.
void CheckDpi(Hwnd h) {
  WindowRec* r = Find(h);
  if (!r || r->parent) return;
  // The top left corner decides which monitor counts, not the larger part of the window.
  unsigned dpi = CurrentDpiAt(r->x, r->y);
  if (dpi == r->dpi) return;
  // A 1280 by 720 window at (10, 10) going from 96 to 144 DPI has factor 1.5 and gets the
  // rectangle 10, 10, 1930, 1090.
  double f = double(dpi) / double(r->dpi);
  r->suggested = {r->x, r->y, r->x + int(r->width * f), r->y + int(r->height * f)};
  // Stored before the message is handled, so further move events at the same DPI post nothing
  // more.
  r->dpi = dpi;
  // The DPI goes into both halves of wparam, one per axis. lparam points into the record, so the
  // record must outlive the handling; map nodes stay put when other windows come and go.
  S().posted.push_back({h, kWmDpiChanged, WParam(dpi) | (WParam(dpi) << 16), reinterpret_cast<LParam>(&r->suggested)});
}

// Turns one X event into the messages it stands for.
void Translate(const XEvent& ev) {
  State& s = S();
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0 && Find(ev.xexpose.window)) s.posted.push_back({ev.xexpose.window, kWmPaint, 0, 0});
      break;
    case ConfigureNotify: {
      WindowRec* r = Find(ev.xconfigure.window);
      if (!r) break;
      // Compared before the stored size is overwritten; a mere move posts no size message.
      bool resized = r->width != ev.xconfigure.width || r->height != ev.xconfigure.height;
      r->width = ev.xconfigure.width;
      r->height = ev.xconfigure.height;
      // A child's position is relative to its parent and says nothing about the monitor it is on.
      if (!r->parent) {
        r->x = ev.xconfigure.x;
        r->y = ev.xconfigure.y;
      }
      if (resized)
        s.posted.push_back({ev.xconfigure.window, kWmSize, 0, LParam(r->width & 0xFFFF) | (LParam(r->height & 0xFFFF) << 16)});
      CheckDpi(ev.xconfigure.window);
      break;
    }
    case FocusIn:
    case FocusOut:
      // NotifyInferior means the focus moved between the window and its own child, so the window
      // stays active. NotifyPointer only reflects where the pointer is.
      if (Find(ev.xfocus.window) && ev.xfocus.detail != NotifyInferior && ev.xfocus.detail != NotifyPointer)
        s.posted.push_back({ev.xfocus.window, kWmActivate, ev.type == FocusIn ? 1u : 0u, 0});
      break;
    case ClientMessage:
      // Only asks: the window goes away if its procedure passes the message on to DefWindowProc.
      if (ev.xclient.message_type == s.wm_protocols && Atom(ev.xclient.data.l[0]) == s.wm_delete &&
          Find(ev.xclient.window))
        s.posted.push_back({ev.xclient.window, kWmClose, 0, 0});
      break;
    case DestroyNotify:
      // After our own destruction the record is already erased or marked, so only a window
      // destroyed by another client gets through.
      if (WindowRec* r = Find(ev.xdestroywindow.window); r && !r->destroying) {
        r->gone_from_server = true;
        DestroyTree(ev.xdestroywindow.window, false);
      }
      break;
    case PropertyNotify:
      if (ev.xproperty.window == DefaultRootWindow(s.dpy) && ev.xproperty.atom == s.resource_manager) {
        // The body posts messages and updates records in place but adds or erases none, so the
        // iteration stays valid.
        for (auto& [h, r] : s.windows) {
          if (r.parent) continue;
          s.posted.push_back({h, kWmDwmColorizationColorChanged, 0, 0});
          s.posted.push_back({h, kWmFontChange, 0, 0});  // the Xft font settings live there too
          CheckDpi(h);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

int GetLastError() { return g_last_error; }
void SetLastError(int code) { g_last_error = code; }

bool RegisterWindowClass(const WindowClass& cls) {
  State& s = S();
  if (s.classes.count(cls.name)) {
    SetLastError(EEXIST);
    return false;
  }
  s.classes[cls.name] = cls;
  return true;
}

// Window records point at the stored class, so its windows must be destroyed first.
void UnregisterWindowClass(const std::string& name) { S().classes.erase(name); }

// The images are laid out as the window property wants them: width, height, then the pixels, for
// each size in turn. Register them before creating the window, which copies them to the server at
// that moment.
void RegisterIconResource(int id, std::vector<unsigned long> images) { S().icons[id] = std::move(images); }

// Returns 0 with the last error set on failure. The new window is not mapped; a top-level one
// stays hidden until ShowWindow.
Hwnd CreateWindowEx(uint32_t, const std::string& cls_name, const std::string& title, uint32_t style, int x, int y,
                    int width, int height, Hwnd parent, void* create_params) {
  State& s = S();
  auto cls = s.classes.find(cls_name);
  if (cls == s.classes.end()) {
    SetLastError(EINVAL);
    return 0;
  }
  Display* dpy = Open();
  if (!dpy) return 0;
  if (parent && !Find(parent)) {
    SetLastError(EINVAL);
    return 0;
  }
  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask | CWBackPixmap;
  // With no background the server leaves exposed areas unpainted, which avoids a flash before the
  // content is drawn.
  attrs.background_pixmap = None;
  if (cls->second.background) attrs.background_pixmap = ParentRelative;
  attrs.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | KeyPressMask | ButtonPressMask;
  if (cls->second.arrow_cursor) {
    if (!s.arrow) s.arrow = XCreateFontCursor(dpy, XC_left_ptr);
    attrs.cursor = s.arrow;
    mask |= CWCursor;
  }
  // X rejects a width or height of zero, hence the minimum of 1.
  Window w = XCreateWindow(dpy, parent ? parent : DefaultRootWindow(dpy), x, y, unsigned(std::max(width, 1)),
                           unsigned(std::max(height, 1)), 0, CopyFromParent, InputOutput, CopyFromParent, mask, &attrs);
  if (!w) {
    SetLastError(ENOMEM);
    return 0;
  }
  if (!parent) {
    XClassHint hint{const_cast<char*>("tavrel"), const_cast<char*>(cls_name.c_str())};
    XSetClassHint(dpy, w, &hint);
    XStoreName(dpy, w, title.c_str());
    XChangeProperty(dpy, w, s.net_wm_name, s.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    // Must be a long: Xlib reads format 32 data as C longs, even where those have 64 bits.
    long pid = ::getpid();
    XChangeProperty(dpy, w, s.net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSetWMProtocols(dpy, w, &s.wm_delete, 1);
    XSizeHints size{};
    // Marks place and size as the user's choice, which window managers tend to honour over their
    // own placement.
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = width;
    size.height = height;
    XSetWMNormalHints(dpy, w, &size);
    if (auto icon = s.icons.find(cls->second.icon_resource); icon != s.icons.end())
      XChangeProperty(dpy, w, s.net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(icon->second.data()), int(icon->second.size()));
    (void)style;  // every top-level window is framed, sizable and has its boxes: the window manager's default
  }
  WindowRec rec;
  rec.cls = &cls->second;
  rec.parent = parent;
  rec.x = x;
  rec.y = y;
  rec.width = width;
  rec.height = height;
  rec.dpi = CurrentDpiAt(x, y);
  // Stored before the procedure runs, because its handlers may already set user data or ask for
  // the client area.
  s.windows[w] = rec;
  CreateStruct cs{create_params};
  // Zero from the first message or -1 from the second refuses the window; after a refused first
  // message the second is not sent. The CreateStruct lives on this stack, so a handler must not
  // keep its address.
  if (!cls->second.proc(w, kWmNcCreate, 0, reinterpret_cast<LParam>(&cs)) ||
      cls->second.proc(w, kWmCreate, 0, reinterpret_cast<LParam>(&cs)) == -1) {
    DestroyTree(w, true);
    // Set last, as handlers run by DestroyTree may have changed the error.
    SetLastError(ECANCELED);
    return 0;
  }
  XFlush(dpy);
  return w;
}

bool DestroyWindow(Hwnd hwnd) {
  if (!Find(hwnd)) {
    SetLastError(EINVAL);
    return false;
  }
  DestroyTree(hwnd, true);
  return true;
}

LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam, LParam) {
  if (message == kWmClose) DestroyWindow(hwnd);
  // A procedure that leaves this message to the default must get nonzero back, or creation would
  // be cancelled.
  if (message == kWmNcCreate) return 1;
  return 0;
}

void SetWindowUserData(Hwnd hwnd, void* data) {
  if (WindowRec* r = Find(hwnd)) r->user = data;
}

void* GetWindowUserData(Hwnd hwnd) {
  WindowRec* r = Find(hwnd);
  return r ? r->user : nullptr;
}

bool IsWindow(Hwnd hwnd) { return Find(hwnd) != nullptr; }

// Serves posted messages first, then a pending quit, and only then blocks for X events. One event
// may yield no message or several, hence the loop.
bool GetMessage(Msg* msg) {
  State& s = S();
  for (;;) {
    if (!s.posted.empty()) {
      *msg = s.posted.front();
      s.posted.pop_front();
      return true;
    }
    if (s.quit) {
      *msg = {0, kWmQuit, WParam(s.quit_code), 0};
      // Reset so that a later message loop can run.
      s.quit = false;
      return false;
    }
    if (!s.dpy) {  // nothing could ever arrive
      *msg = {0, kWmQuit, 0, 0};
      return false;
    }
    XEvent ev;
    XNextEvent(s.dpy, &ev);
    Translate(ev);
  }
}

void TranslateMessage(const Msg&) {}

LResult DispatchMessage(const Msg& msg) {
  WindowRec* r = Find(msg.hwnd);
  // Messages still queued for a window that has since been destroyed are dropped here.
  if (!r || !r->cls || !r->cls->proc) return 0;
  return r->cls->proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

void PostQuitMessage(int code) {
  S().quit = true;
  S().quit_code = code;
}

bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  // A zero window is accepted: GetMessage returns such a message, but DispatchMessage passes it to
  // no procedure.
  if (hwnd && !Find(hwnd)) {
    SetLastError(EINVAL);
    return false;
  }
  S().posted.push_back({hwnd, message, wparam, lparam});
  return true;
}

bool GetClientRect(Hwnd hwnd, Rect* rect) {
  WindowRec* r = Find(hwnd);
  if (!r) return false;
  *rect = {0, 0, r->width, r->height};
  return true;
}

bool MoveWindow(Hwnd hwnd, int x, int y, int width, int height, bool repaint) {
  WindowRec* r = Find(hwnd);
  if (!r || !S().dpy) return false;
  // Only sends the request. The record and the size message follow when the server's
  // ConfigureNotify is translated.
  XMoveResizeWindow(S().dpy, hwnd, x, y, unsigned(std::max(width, 1)), unsigned(std::max(height, 1)));
  // Zero width and height reach to the window's edges, and True asks for exposures, which come
  // back as paint messages.
  if (repaint) XClearArea(S().dpy, hwnd, 0, 0, 0, 0, True);
  XFlush(S().dpy);
  return true;
}

bool SetWindowPos(Hwnd hwnd, int x, int y, int width, int height, uint32_t) { return MoveWindow(hwnd, x, y, width, height, false); }

void SetFocus(Hwnd hwnd) {
  XWindowAttributes a{};
  if (!Find(hwnd) || !S().dpy || !XGetWindowAttributes(S().dpy, hwnd, &a)) return;
  // X refuses focus for a window that is not viewable, so a call before the window shows has no
  // effect.
  if (a.map_state == IsViewable) XSetInputFocus(S().dpy, hwnd, RevertToParent, CurrentTime);
}

Hwnd SetParent(Hwnd child, Hwnd parent) {
  WindowRec* r = Find(child);
  if (!r || !S().dpy || (parent && !Find(parent))) return 0;
  Hwnd old = r->parent;
  r->parent = parent;
  XReparentWindow(S().dpy, child, parent ? parent : DefaultRootWindow(S().dpy), 0, 0);
  if (parent) XMapWindow(S().dpy, child);  // a child shows when its parent does
  XFlush(S().dpy);
  // A former top-level window yields the root's id, so 0 is left to mean failure.
  return old ? old : DefaultRootWindow(S().dpy);
}

Hwnd GetAncestorRoot(Hwnd hwnd) {
  WindowRec* r = Find(hwnd);
  while (r && r->parent) {
    hwnd = r->parent;
    r = Find(hwnd);
  }
  // A top-level window is its own root; an unknown window gives 0.
  return r ? hwnd : 0;
}

void ShowWindow(Hwnd hwnd) {
  if (!Find(hwnd) || !S().dpy) return;
  XMapRaised(S().dpy, hwnd);
  XFlush(S().dpy);
}

void InvalidateRect(Hwnd hwnd) {
  if (!Find(hwnd)) return;
  bool queued = false;
  // A paint already waiting covers this request too, so repeated calls before the next dispatch
  // cost one repaint.
  for (const Msg& m : S().posted) queued |= m.hwnd == hwnd && m.message == kWmPaint;
  if (!queued) S().posted.push_back({hwnd, kWmPaint, 0, 0});
}

Monitor MonitorFromPoint(Point p) {
  if (!Open()) return 0;
  auto mons = Monitors();
  Monitor best = 0;
  long best_d = -1;
  for (size_t i = 0; i < mons.size(); i++) {
    const auto& m = mons[i];
    long dx = p.x < m.x ? m.x - p.x : p.x >= m.x + m.width ? p.x - (m.x + m.width - 1) : 0;
    long dy = p.y < m.y ? m.y - p.y : p.y >= m.y + m.height ? p.y - (m.y + m.height - 1) : 0;
    long d = dx * dx + dy * dy;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      // Numbered from 1, since 0 means no monitor. With monitors at x 0 to 1919 and 1920 to 3839,
      // x = 1920 is 1 away from the first and 0 from the second, giving 2. Points outside all of
      // them get the nearest, and the earlier one on a tie.
      best = Monitor(i + 1);
    }
  }
  return best;
}

unsigned DpiForMonitor(Monitor m) {
  if (!Open()) return 96;
  // A usable Xft.dpi setting overrides the measured value on every monitor.
  if (unsigned xft = XftDpi()) return xft;
  auto mons = Monitors();
  if (m < 1 || size_t(m) > mons.size()) return 96;
  const auto& mon = mons[size_t(m - 1)];
  // Some displays report no physical size; this also avoids dividing by zero.
  if (mon.mm_width <= 0) return 96;
  // 1920 pixels over 344 mm give 141.8, rounded to 142.
  return static_cast<unsigned>(std::lround(mon.width * 25.4 / mon.mm_width));
}

std::optional<uint32_t> ReadAppsUseLightTheme() {
  if (!Open()) return std::nullopt;
  auto v = Resource(Resources(), "AppsUseLightTheme");
  if (!v || v->empty()) return std::nullopt;
  char* end;
  // Base 0 also takes hexadecimal: "0x1" gives 1. Text without leading digits, such as "dark",
  // leaves end at the start and counts as not set.
  unsigned long n = std::strtoul(v->c_str(), &end, 0);
  if (end == v->c_str() || n > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(n);
}

void SetImmersiveDarkMode(Hwnd hwnd, bool dark) {
  if (!Find(hwnd) || !S().dpy) return;
  const char* v = dark ? "dark" : "light";
  XChangeProperty(S().dpy, hwnd, S().gtk_variant, S().utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(v),
                  int(std::strlen(v)));
  XFlush(S().dpy);
}

// Hands out the shared connection, opening it if need be. The caller must not close it, as every
// window here depends on it.
Display* XDisplay() { return Open(); }

}  // namespace nimbra::runner::platform
