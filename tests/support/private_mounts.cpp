/*
 * Gives the process a mount namespace of its own and marks every mount private, so the tmpfs, fill
 * and read-only helpers change nothing outside. enter_private_mounts must come first. Failures
 * throw runtime_error carrying strerror.
 */
#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace sorvel::testing {
namespace fs = std::filesystem;

namespace {

void write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

void fail_with(const std::string& what) {
  throw std::runtime_error(what + " : " + std::strerror(errno));
}

}  // namespace

bool enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // When an unprivileged process may not create a user namespace either, false lets callers
    // skip.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // setgroups must read "deny" before an unprivileged process writes gid_map. The maps make the
    // caller's uid and gid root inside, one id each.
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Nothing mounted here goes back to the machine's mounts.
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void mount_small_tmpfs(const fs::path& dir) {
  fs::create_directories(dir);
  // A 64 KiB tmpfs fills quickly.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) fail_with("tmpfs");
}

void fill_up(const fs::path& dir) {
  int fd = ::open((dir / "remplissage").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail_with("remplissage");
  const std::string block(4096, 'x');
  // Whole blocks are written until a write fails, then single bytes use up what is left.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last bytes of a page.
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

void mount_read_only(const fs::path& dir) {
  fs::create_directories(dir);
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) fail_with("bind");
  if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    fail_with("lecture seule");
  }
}

}  // namespace sorvel::testing
