#pragma once
// Runs a function in a forked child so that it can change the environment (or crash) without
// touching the test process; the child's text result comes back over a pipe.

#include <functional>
#include <string>

namespace sorvel::testing {

std::string in_child(const std::function<std::string()>& fn);

}  // namespace sorvel::testing
