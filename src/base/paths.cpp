/*
 * Resolves the user's folders from environment variables under the XDG rules, falling back to
 * folders under HOME. It also creates private folders and checks that they belong to the user.
 * Every variable is read through `env_text`, so an unset or non-UTF-8 value is treated as absent.
 * `private_runtime_dir` tries `instance_dir`, then `fallback_runtime_dir`, and accepts either only
 * after `ensure_own_private_dir` approves it.
 */
#include "base/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/unicode.hpp"

namespace sorvel::paths {
namespace fs = std::filesystem;
namespace {

fs::path home() {
  // An empty HOME counts as unset. The root fallback makes `data_dir`
  // "/.local/share/io.sorvel.desktop".
  if (auto h = env_text("HOME"); h && !h->empty()) return *h;
  return "/";
}

// XDG rule: a relative or empty value is ignored.
fs::path xdg(const char* name, const fs::path& fallback) {
  if (auto v = env_text(name); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
  return fallback;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

fs::path data_dir() { return xdg("XDG_DATA_HOME", home() / ".local/share") / kAppId; }
fs::path config_home() { return xdg("XDG_CONFIG_HOME", home() / ".config"); }
fs::path state_dir() { return xdg("XDG_STATE_HOME", home() / ".local/state") / kAppId; }
fs::path cache_home() { return xdg("XDG_CACHE_HOME", home() / ".cache"); }
fs::path instance_dir() {
  // Example: XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/io.sorvel.desktop; when it is
  // unset and the uid is 1000, the result is /tmp/io.sorvel.desktop-1000.
  if (auto v = env_text("XDG_RUNTIME_DIR"); v && !v->empty() && fs::path(*v).is_absolute()) {
    return fs::path(*v) / kAppId;
  }
  // The temporary folder is everyone's: the name carries the user's id, and whoever uses the
  // folder checks that it is this user's own (ensure_own_private_dir).
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("{}-{}", kAppId, ::getuid());
}

fs::path fallback_runtime_dir() { return cache_home() / kAppId / "runtime"; }

Result<fs::path> private_runtime_dir() {
  const fs::path first = instance_dir();
  auto ours = ensure_own_private_dir(first);
  if (ours) return first;
  const fs::path fallback = fallback_runtime_dir();
  if (auto mine = ensure_own_private_dir(fallback); !mine) {
    // Both reasons are kept, the first folder's first, so the message tells why each was refused.
    return fail(fmt::format("{} ; {}", ours.error(), mine.error()));
  }
  return fallback;
}

fs::path webview_data_dir() { return data_dir() / "webview"; }
fs::path webview_cache_dir() { return cache_home() / kAppId / "webview"; }

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc the working folder is used instead.
  if (ec) return fs::current_path();
  return exe.parent_path();
}

Status ensure_private_dir(const fs::path& dir) {
  // An empty path ends the recursion at the top of a relative path; for an absolute one it ends at
  // "/", which `stat` finds.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // An existing folder is accepted with its mode unchanged; `stat` follows links, so a link to a
    // folder also passes here.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("{} n'est pas un dossier", dir.string()));
  }
  if (auto s = ensure_private_dir(dir.parent_path()); !s) return s;
  // EEXIST is tolerated because another process may have made the folder between the `stat` and
  // the `mkdir`.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("{} : {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

Status ensure_own_private_dir(const fs::path& dir) {
  if (auto made = ensure_private_dir(dir); !made) return made;
  struct stat st {};
  // `lstat` does not follow links, so a link that passed the first check fails S_ISDIR below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(fmt::format("{} : {}", dir.string(), std::strerror(errno)));
  }
  // 077 covers every group and other permission bit; any one of them set refuses the folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} n'est pas un dossier privé de l'utilisateur", dir.string()));
  }
  return {};
}

}  // namespace sorvel::paths
