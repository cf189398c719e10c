// Tavrel: the desktop program's native start-up. Opens the hidden main
// window, hosts the interface engine in it and runs the message loop.
#include <memory>

#include "runner/arguments.h"
#include "runner/engine/embedding.h"
#include "runner/flutter_window.h"
#include "runner/startup_log.h"

using namespace nimbra::runner;

// The console is the terminal the program was started from (if any), and
// there is no COM apartment to enter on this platform.
int main(int argc, char** argv) {
  EngineProject project;
  project.assets_path = "data/flutter_assets";
  project.icu_data_path = "data/icudtl.dat";
  project.aot_library_path = "data/app.so";
  std::vector<std::string> arguments = CollectArguments(argc, argv);
  LogLaunchBegin(arguments.size());
  project.dart_entrypoint_argv = std::move(arguments);

  auto window = std::make_unique<FlutterWindow>(project);
  if (!window->Create("Tavrel", {10, 10}, {1280, 720})) {
    // Without the ICU data the engine cannot start whatever else is right.
    ShowInitError("window create failed", MissingFile(project.icu_data_path));
    window.reset();
    return 1;
  }
  StartupLog("window created");
  window->SetQuitWhenClosed(true);
  platform::Msg msg;
  while (platform::GetMessage(&msg)) {
    platform::TranslateMessage(msg);
    platform::DispatchMessage(msg);
  }
  window.reset();
  return 0;
}
