// The user-interface engine as the runner sees it: the calls of the desktop
// embedding it drives, and nothing else. The engine of the product is not
// available on this platform; builtin_engine.cpp implements these calls with
// a small engine of our own that shows the interface bundle's state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/platform/window_system.h"

namespace nimbra::runner::engine {

struct EngineState;
struct ViewControllerState;
struct ViewState;
struct PluginRegistrarState;
using FlutterDesktopEngineRef = EngineState*;
using FlutterDesktopViewControllerRef = ViewControllerState*;
using FlutterDesktopViewRef = ViewState*;
using FlutterDesktopPluginRegistrarRef = PluginRegistrarState*;

// What the engine is created from, in this order.
struct FlutterDesktopEngineProperties {
  std::string assets_path;       // relative paths are taken from the executable's folder
  std::string icu_data_path;
  std::string aot_library_path;
  std::string dart_entrypoint;   // empty: the default entry point
  std::vector<std::string> dart_entrypoint_argv;
  int32_t gpu_preference = 0, ui_thread_policy = 0, reserved = 0;
};

using VoidCallback = void (*)(void* user_data);

unsigned FlutterDesktopGetDpiForMonitor(platform::Monitor monitor);
// Null on failure.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties& properties);
// Takes over the engine, also on failure. Null on failure.
FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height, FlutterDesktopEngineRef engine);
FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller);
FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);
platform::Hwnd FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);
FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine, const char* plugin_name);
void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback, void* user_data);
void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller);
bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller, platform::Hwnd hwnd,
                                                          uint32_t message, platform::WParam wparam, platform::LParam lparam,
                                                          platform::LResult* result);
void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);
void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);
void FlutterDesktopResyncOutputStreams();

// What a plug-in does with its registrar: announce itself to the engine.
void FlutterDesktopPluginRegistrarAnnounce(FlutterDesktopPluginRegistrarRef registrar, const char* library);

}  // namespace nimbra::runner::engine
