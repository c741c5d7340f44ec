#include "update/restart.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"

namespace sorvel::platform {

Status replace_process(const std::filesystem::path& program, std::vector<std::string> args) {
  if (args.empty()) args.emplace_back();
  args.front() = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Marked rather than closed: should the start fail, this process goes on with them.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    return fail("démarrage impossible de " + program.string() + " : " + files::errno_text(errno));
  }
  ::execv(program.c_str(), argv.data());
  return fail("démarrage impossible de " + program.string() + " : " + files::errno_text(errno));
}

}  // namespace sorvel::platform
