/*
 * Ties the engine's lifetime to the window's. Creation builds the engine, wraps it in a view
 * controller, registers the plug-ins and puts the view into the window as its content. From then
 * on the engine is offered each window message before the base class, until destruction clears
 * controller_, the one field that steers all of this.
 */
#include "runner/flutter_window.h"

#include "runner/engine/plugins.h"
#include "runner/startup_log.h"

namespace nimbra::runner {

void RegisterPlugins(engine::FlutterDesktopEngineRef engine) {
  using namespace runner::engine;
  struct Entry {
    const char* name;
    void (*reg)(FlutterDesktopPluginRegistrarRef);
  };
  static const Entry kPlugins[] = {
      {"AppLinksPluginCApi", AppLinksPluginCApiRegisterWithRegistrar},
      {"ConnectivityPlusWindowsPlugin", ConnectivityPlusWindowsPluginRegisterWithRegistrar},
      {"DynamicColorPluginCApi", DynamicColorPluginCApiRegisterWithRegistrar},
      {"FileSelectorWindows", FileSelectorWindowsRegisterWithRegistrar},
      {"FlutterJsPlugin", FlutterJsPluginRegisterWithRegistrar},
      {"FlutterSecureStorageWindowsPlugin", FlutterSecureStorageWindowsPluginRegisterWithRegistrar},
      {"HotkeyManagerWindowsPluginCApi", HotkeyManagerWindowsPluginCApiRegisterWithRegistrar},
      {"ProxyPluginCApi", ProxyPluginCApiRegisterWithRegistrar},
      {"ScreenRetrieverWindowsPluginCApi", ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar},
      {"Sqlite3FlutterLibsPlugin", Sqlite3FlutterLibsPluginRegisterWithRegistrar},
      {"TrayManagerPlugin", TrayManagerPluginRegisterWithRegistrar},
      {"UrlLauncherWindows", UrlLauncherWindowsRegisterWithRegistrar},
      {"WindowExtPluginCApi", WindowExtPluginCApiRegisterWithRegistrar},
      {"WindowManagerPlugin", WindowManagerPluginRegisterWithRegistrar},
  };
  // The name only selects a registrar; the function stored beside it does the registering, so the
  // two columns must be kept in step.
  for (const auto& p : kPlugins) p.reg(FlutterDesktopEngineGetPluginRegistrar(engine, p.name));
}

FlutterWindow::FlutterWindow(const EngineProject& project) : project_(project) {}

// Called here because virtual calls still reach this class's overrides while this body runs; in
// the base destructor they no longer would.
FlutterWindow::~FlutterWindow() { Destroy(); }

bool FlutterWindow::OnCreated() {
  using namespace engine;
  if (!Win32Window::OnCreated()) return false;
  platform::Rect frame = ClientArea();
  StartupLog("creating flutter engine");
  if (controller_) FlutterDesktopViewControllerDestroy(controller_);
  FlutterDesktopEngineRef engine = FlutterDesktopEngineCreate(project_);
  // The controller takes the engine over even when it fails, so no path below releases the engine.
  controller_ = engine ? FlutterDesktopViewControllerCreate(frame.right - frame.left, frame.bottom - frame.top, engine)
                       : nullptr;
  if (!engine) {
    StartupLog("[E-INIT-04] flutter engine create failed");
    return false;
  }
  // A controller without a view stays in controller_, where OnDestroying finds and destroys it.
  if (!controller_ || !FlutterDesktopViewControllerGetView(controller_)) {
    StartupLog("[E-INIT-04] flutter view create failed");
    return false;
  }
  StartupLog("engine and view created");
  RegisterPlugins(FlutterDesktopViewControllerGetEngine(controller_));
  StartupLog("plugins registered");
  AttachContent(FlutterDesktopViewGetHWND(FlutterDesktopViewControllerGetView(controller_)));
  // Set before the redraw is forced, so that the forced frame is already reported. The lambda
  // captures nothing, which lets it convert to a plain function pointer.
  FlutterDesktopEngineSetNextFrameCallback(
      FlutterDesktopViewControllerGetEngine(controller_), [](void*) { StartupLog("first frame rendered"); }, nullptr);
  FlutterDesktopViewControllerForceRedraw(controller_);
  return true;
}

void FlutterWindow::OnDestroying() {
  using namespace engine;
  if (controller_) {
    auto c = controller_;
    // Cleared before the destroy call, so messages that arrive during the teardown skip the engine
    // in HandleMessage.
    controller_ = nullptr;
    FlutterDesktopViewControllerDestroy(c);
  }
  Win32Window::OnDestroying();
}

platform::LResult FlutterWindow::HandleMessage(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                               platform::LParam lparam) {
  using namespace engine;
  // A message the engine handles ends here: neither the font reload nor the base class sees it.
  if (controller_) {
    platform::LResult result = 0;
    if (FlutterDesktopViewControllerHandleTopLevelWindowProc(controller_, window, message, wparam, lparam, &result))
      return result;
  }
  if (message == platform::kWmFontChange && controller_)
    FlutterDesktopEngineReloadSystemFonts(FlutterDesktopViewControllerGetEngine(controller_));
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace nimbra::runner
