// The built-in engine behind the embedding calls: it checks the interface
// bundle it is created from, owns one view window, and paints into it what
// it was given (the bundle's files, the entry point and its arguments, the
// plug-ins registered) until a real interface engine takes its place. Like
// the interface code it stands for, it shows the main window once its first
// frame is ready. The same text is kept in the view's _TAVREL_ENGINE_STATUS
// property, where tools (and tests) read it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "runner/engine/embedding.h"

namespace nimbra::runner::engine {

using platform::Hwnd;

namespace {

constexpr char kViewClass[] = "FLUTTERVIEW";
// Posted by Render after the first frame and handled in ViewProc, so showing the window waits for
// the message loop instead of happening inside painting.
constexpr uint32_t kFrameReady = platform::kWmApp + 1;

// readlink adds no terminating zero, so the string is built from the returned length. A result
// that fills the buffer may be cut short and counts as a failure, like an error, giving the
// current folder. For /opt/app/run the result is /opt/app.
std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// An empty path stays empty instead of turning into the executable's folder, so the checks below
// report it as missing.
std::string Resolve(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return ExecutableFolder() + "/" + path;
}

bool IsFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), R_OK) == 0;
}

bool IsFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

platform::LResult ViewProc(Hwnd hwnd, uint32_t message, platform::WParam wparam, platform::LParam lparam);

}  // namespace

// Owned by the engine's registrars list, so the plain pointer back to the engine cannot outlive
// it.
struct PluginRegistrarState {
  EngineState* engine;
  std::string name;
};

struct EngineState {
  FlutterDesktopEngineProperties props;
  bool assets = false, icu = false, aot = false;
  // Held by pointer, so registrars already handed out keep their address when the vector grows.
  std::vector<std::unique_ptr<PluginRegistrarState>> registrars;
  std::vector<std::string> plugins;  // in the order they announced themselves
  VoidCallback next_frame = nullptr;
  void* next_frame_data = nullptr;
  // Set by FlutterDesktopEngineReloadSystemFonts and cleared by the next Render, which drops the
  // cached font.
  bool fonts_stale = false;
};

struct ViewState {
  Hwnd hwnd = 0;
};

// Owns the engine, the view and the X resources of one window. The pixmap and font have no
// destructor of their own here; FlutterDesktopViewControllerDestroy frees them, so deleting the
// object directly would leak them.
struct ViewControllerState {
  std::unique_ptr<EngineState> engine;
  ViewState view;
  Pixmap frame = 0;
  int frame_w = 0, frame_h = 0;
  XFontStruct* font = nullptr;
  bool first_frame = true;

  std::vector<std::string> Lines() const {
    auto state = [](bool ok) { return ok ? "present" : "missing"; };
    const EngineState& e = *engine;
    std::string args;
    for (const auto& a : e.props.dart_entrypoint_argv) args += (args.empty() ? "" : " ") + a;
    std::vector<std::string> out = {
        "Tavrel",
        "interface bundle:",
        "  flutter_assets  " + std::string(state(e.assets)),
        "  icudtl.dat      " + std::string(state(e.icu)),
        "  app.so          " + std::string(state(e.aot)),
        "entry point: " + (e.props.dart_entrypoint.empty() ? std::string("default") : e.props.dart_entrypoint),
        "arguments (" + std::to_string(e.props.dart_entrypoint_argv.size()) + "): " + args,
        "plug-ins registered: " + std::to_string(e.plugins.size()),
    };
    for (const auto& p : e.plugins) out.push_back("  " + p);
    return out;
  }

  // Replaces the whole property each time, one line of text per entry with a closing newline.
  // Format 8 makes the length a count of bytes. Without a display or window it does nothing.
  void Publish() const {
    Display* dpy = platform::XDisplay();
    if (!dpy || !view.hwnd) return;
    std::string text;
    for (const auto& l : Lines()) text += l + "\n";
    XChangeProperty(dpy, view.hwnd, XInternAtom(dpy, "_TAVREL_ENGINE_STATUS", False),
                    XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  }

  // Renders a frame into the off-screen picture the view shows.
  void Render() {
    Display* dpy = platform::XDisplay();
    if (!dpy || !view.hwnd) return;
    platform::Rect r;
    platform::GetClientRect(view.hwnd, &r);
    // X refuses a pixmap with a zero side, so an empty client area still gets a 1 by 1 picture.
    int w = std::max(r.right, 1), h = std::max(r.bottom, 1);
    // The pixmap is kept while the size stays the same and replaced on a change, since a pixmap
    // cannot be resized.
    if (frame && (w != frame_w || h != frame_h)) {
      XFreePixmap(dpy, frame);
      frame = 0;
    }
    int scr = DefaultScreen(dpy);
    if (!frame) frame = XCreatePixmap(dpy, view.hwnd, unsigned(w), unsigned(h), unsigned(DefaultDepth(dpy, scr)));
    frame_w = w;
    frame_h = h;
    if (engine->fonts_stale && font) {
      XFreeFont(dpy, font);
      font = nullptr;
    }
    engine->fonts_stale = false;
    // May yield null; the text is then drawn with the graphics context's default font and a line
    // height of 16.
    if (!font) font = XLoadQueryFont(dpy, "fixed");
    GC gc = XCreateGC(dpy, frame, 0, nullptr);
    XSetForeground(dpy, gc, 0x1E2A38);  // the interface's background
    XFillRectangle(dpy, frame, gc, 0, 0, unsigned(w), unsigned(h));
    XSetForeground(dpy, gc, 0xE8EEF4);
    if (font) XSetFont(dpy, gc, font->fid);
    // With ascent 11 and descent 2 the step is 17, so the third line has its baseline at 32 + 2 *
    // 17 = 66.
    int line_h = font ? font->ascent + font->descent + 4 : 16;
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); i++)
      XDrawString(dpy, frame, gc, 24, 32 + int(i) * line_h, lines[i].c_str(), int(lines[i].size()));
    XFreeGC(dpy, gc);
    Publish();
    Present();
    // Only the first frame posts the message; later renders from resizing or a forced redraw do
    // not show the window again.
    if (first_frame) {
      first_frame = false;
      platform::PostMessage(view.hwnd, kFrameReady, 0, 0);
    }
  }

  // Copies the finished picture to the window without drawing it anew. While the window is not
  // viewable it leaves the picture alone, and a later paint message copies it.
  void Present() {
    Display* dpy = platform::XDisplay();
    XWindowAttributes a{};
    if (!dpy || !frame || !XGetWindowAttributes(dpy, view.hwnd, &a) || a.map_state != IsViewable) return;
    GC gc = XCreateGC(dpy, view.hwnd, 0, nullptr);
    XCopyArea(dpy, frame, view.hwnd, gc, 0, 0, unsigned(frame_w), unsigned(frame_h), 0, 0);
    XFreeGC(dpy, gc);
    XFlush(dpy);
  }

  void FrameReady() {
    if (engine->next_frame) {
      auto cb = engine->next_frame;
      // Cleared before the call, so each registration runs at most once and one made from inside
      // the callback is not wiped out afterwards.
      engine->next_frame = nullptr;
      cb(engine->next_frame_data);
    }
    // The interface shows its window once it has something to show.
    if (Hwnd top = platform::GetAncestorRoot(view.hwnd); top && top != view.hwnd) platform::ShowWindow(top);
  }
};

namespace {

// The creation message stores the controller as window data, and later messages find it there.
// Messages that arrive before that, or after FlutterDesktopViewControllerDestroy has cleared it,
// go to the default handling.
platform::LResult ViewProc(Hwnd hwnd, uint32_t message, platform::WParam wparam, platform::LParam lparam) {
  if (message == platform::kWmNcCreate) {
    // create_params is the controller pointer that FlutterDesktopViewControllerCreate passes as
    // the last argument; returning nonzero lets creation go on.
    auto* cs = reinterpret_cast<platform::CreateStruct*>(lparam);
    platform::SetWindowUserData(hwnd, cs->create_params);
    return 1;
  }
  auto* vc = static_cast<ViewControllerState*>(platform::GetWindowUserData(hwnd));
  if (vc) {
    switch (message) {
      case platform::kWmPaint:
        // A zero width means nothing has been rendered yet, so the first paint makes its own
        // picture.
        if (vc->frame_w == 0) vc->Render();
        vc->Present();
        return 0;
      case platform::kWmSize:
        vc->Render();
        return 0;
      case kFrameReady:
        vc->FrameReady();
        return 0;
      default:
        break;
    }
  }
  return platform::DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

unsigned FlutterDesktopGetDpiForMonitor(platform::Monitor monitor) { return platform::DpiForMonitor(monitor); }

// Missing assets or a missing app.so are only noted for the status text; missing ICU data is the
// one check that fails creation. The caller owns the result until it passes it to
// FlutterDesktopViewControllerCreate.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties& properties) {
  auto e = std::make_unique<EngineState>();
  e->props = properties;
  e->assets = IsFolder(Resolve(properties.assets_path));
  e->icu = IsFile(Resolve(properties.icu_data_path));
  e->aot = IsFile(Resolve(properties.aot_library_path));
  // Text cannot be laid out without the ICU data: no engine.
  if (!e->icu) {
    platform::SetLastError(ENOENT);
    return nullptr;
  }
  return e.release();
}

// Takes ownership of the engine at once, so it is destroyed on every failure path too and the
// caller must not use or free it afterwards.
FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height, FlutterDesktopEngineRef engine) {
  std::unique_ptr<EngineState> owned(engine);
  if (!owned) return nullptr;
  static bool registered = false;
  if (!registered) {
    // The flag stays false when registration fails, so the next call tries again.
    registered = platform::RegisterWindowClass(
        {.name = kViewClass, .style = platform::kCsHRedraw | platform::kCsVRedraw, .proc = ViewProc, .background = false});
    if (!registered) return nullptr;
  }
  auto vc = std::make_unique<ViewControllerState>();
  // The engine must be in place before the window exists, because ViewProc may receive messages
  // during creation. view.hwnd is still 0 then, which makes Render return early.
  vc->engine = std::move(owned);
  vc->view.hwnd = platform::CreateWindowEx(0, kViewClass, "", platform::kWsChild, 0, 0, width, height, 0, vc.get());
  if (!vc->view.hwnd) return nullptr;
  // Makes the status readable before the first frame is painted.
  vc->Publish();
  return vc.release();
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef c) {
  return c ? c->engine.get() : nullptr;
}

// The result points into the controller and is valid only until that is destroyed.
FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef c) {
  return c && c->view.hwnd ? &c->view : nullptr;
}

Hwnd FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->hwnd : 0; }

// Each call adds a new registrar, even for a name already used. name must not be null, since it is
// copied into a std::string.
FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine, const char* name) {
  if (!engine) return nullptr;
  engine->registrars.push_back(std::make_unique<PluginRegistrarState>(PluginRegistrarState{engine, name}));
  return engine->registrars.back().get();
}

// Only announced plug-ins are listed; asking for a registrar is not enough. Name foo with library
// bar gives "foo (bar: not on this platform)", which reaches the window and the property at the
// next Render.
void FlutterDesktopPluginRegistrarAnnounce(FlutterDesktopPluginRegistrarRef registrar, const char* library) {
  if (!registrar) return;
  registrar->engine->plugins.push_back(registrar->name + " (" + library + ": not on this platform)");
}

// There is room for one callback: a second call replaces the first, and null removes it.
void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback, void* user_data) {
  if (!engine) return;
  engine->next_frame = callback;
  engine->next_frame_data = user_data;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef c) {
  if (c) c->Render();
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef, Hwnd, uint32_t,
                                                          platform::WParam, platform::LParam, platform::LResult*) {
  return false;  // the built-in engine takes no top-level message for itself
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine) engine->fonts_stale = true;
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef c) {
  if (!c) return;
  Display* dpy = platform::XDisplay();
  if (platform::IsWindow(c->view.hwnd)) {
    // Cleared first, so messages sent while the window is being destroyed no longer reach the
    // controller. The IsWindow check covers a view that is already gone, for example along with
    // its parent.
    platform::SetWindowUserData(c->view.hwnd, nullptr);
    platform::DestroyWindow(c->view.hwnd);
  }
  if (dpy && c->frame) XFreePixmap(dpy, c->frame);
  if (dpy && c->font) XFreeFont(dpy, c->font);
  // Deletes the engine and its registrars as well, so pointers obtained from them end here.
  delete c;
}

void FlutterDesktopResyncOutputStreams() {}

}  // namespace nimbra::runner::engine
