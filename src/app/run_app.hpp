#pragma once

namespace sorvel::app {

// Runs the application; the process's exit code.
int run_app(int argc, char** argv);

}  // namespace sorvel::app
