#pragma once

#include <functional>

namespace sorvel::platform {
struct UpdaterConfig;
}
namespace sorvel::os {
struct UpdateTiming;
}

namespace sorvel::app {

struct RunOptions {
  // Changes what self-update works from (the configuration's endpoint and key, its timing);
  // only a test build of the program sets it.
  std::function<void(platform::UpdaterConfig&, os::UpdateTiming&)> adjust_updates;
};

// Runs the application; the process's exit code.
int run_app(int argc, char** argv, const RunOptions& options = {});

}  // namespace sorvel::app
