/*
 * Defines one registration function per plug-in, all with the same body: the registrar the caller
 * got from the engine goes straight back to it with the name of the plug-in's library. No state is
 * kept here, so the engine sees the plug-ins in the order in which the caller runs these
 * functions.
 */
#include "runner/engine/plugins.h"

namespace nimbra::runner::engine {

// A name that differs from its declaration in plugins.h still compiles here; the mismatch shows
// only when the caller is linked.
#define NIMBRA_PLUGIN(fn, library) \
  void fn(FlutterDesktopPluginRegistrarRef registrar) { FlutterDesktopPluginRegistrarAnnounce(registrar, library); }

NIMBRA_PLUGIN(AppLinksPluginCApiRegisterWithRegistrar, "app_links_plugin")
NIMBRA_PLUGIN(ConnectivityPlusWindowsPluginRegisterWithRegistrar, "connectivity_plus_plugin")
NIMBRA_PLUGIN(DynamicColorPluginCApiRegisterWithRegistrar, "dynamic_color_plugin")
NIMBRA_PLUGIN(FileSelectorWindowsRegisterWithRegistrar, "file_selector_windows_plugin")
NIMBRA_PLUGIN(FlutterJsPluginRegisterWithRegistrar, "flutter_js_plugin")
NIMBRA_PLUGIN(FlutterSecureStorageWindowsPluginRegisterWithRegistrar, "flutter_secure_storage_windows_plugin")
NIMBRA_PLUGIN(HotkeyManagerWindowsPluginCApiRegisterWithRegistrar, "hotkey_manager_windows_plugin")
NIMBRA_PLUGIN(ProxyPluginCApiRegisterWithRegistrar, "proxy_plugin")
NIMBRA_PLUGIN(ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar, "screen_retriever_windows_plugin")
NIMBRA_PLUGIN(Sqlite3FlutterLibsPluginRegisterWithRegistrar, "sqlite3_flutter_libs_plugin")
NIMBRA_PLUGIN(TrayManagerPluginRegisterWithRegistrar, "tray_manager_plugin")
NIMBRA_PLUGIN(UrlLauncherWindowsRegisterWithRegistrar, "url_launcher_windows_plugin")
NIMBRA_PLUGIN(WindowExtPluginCApiRegisterWithRegistrar, "window_ext_plugin")
NIMBRA_PLUGIN(WindowManagerPluginRegisterWithRegistrar, "window_manager_plugin")

#undef NIMBRA_PLUGIN

}  // namespace nimbra::runner::engine
