#pragma once
// Starting another program in place of this process (same process id, same environment):
// how an installed update takes over. Every descriptor beyond the standard three is closed
// on the way, so the new program inherits no lock, socket or display connection.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

// Runs `program` with `args` (the first one, the program's name, is replaced by `program`).
// Returns only when the program could not be started.
[[nodiscard]] Status replace_process(const std::filesystem::path& program, std::vector<std::string> args);

}  // namespace sorvel::platform
