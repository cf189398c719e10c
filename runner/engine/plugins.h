// The interface's native plug-ins. Their libraries belong to the interface
// and do not exist on this platform: each registration function here only
// announces its plug-in to the engine through the registrar, so the engine
// can show which ones the runner registered, and in what order.
#pragma once

#include "runner/engine/embedding.h"

namespace nimbra::runner::engine {

void AppLinksPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void ConnectivityPlusWindowsPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void DynamicColorPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void FileSelectorWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void FlutterJsPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void HotkeyManagerWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void ProxyPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void Sqlite3FlutterLibsPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void TrayManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void UrlLauncherWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void WindowExtPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
void WindowManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

}  // namespace nimbra::runner::engine
