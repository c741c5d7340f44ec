/*
 * The bed's constructor and its teardown, which stops the engine before shutting down the runtime,
 * plus a context built from its own members.
 */
#include "support/command_bed.hpp"

namespace sorvel::testing {

CommandBed::CommandBed() = default;

CommandBed::~CommandBed() {
  engine.stop();
  runtime.shutdown();
}

commands::Context CommandBed::context() {
  return {.settings = settings, .runtime = runtime, .engine = engine, .stats = stats,
          .skills = skills, .autostart = autostart};
}

}  // namespace sorvel::testing
