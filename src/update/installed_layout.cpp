/*
 * Installs, switches and prunes version folders under the layout's root. An install clears crash
 * leftovers, unpacks into a hidden ".<version>.partial-<suffix>" folder, renames it to
 * <root>/<version>, then swaps `current` by renaming a fresh hidden link over it. Every temporary
 * name carries kPartial, which is how `remove_leftovers` finds them on the next install.
 */
#include "update/installed_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "update/update_package.hpp"
#include "update/version.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartial = ".partial-";

// Six random bytes in hex keep temporary names apart; when random bytes cannot be had, the process
// id is used instead.
std::string unique_suffix() {
  auto bytes = random_bytes(6);
  return bytes ? to_hex(*bytes) : std::to_string(::getpid());
}

// Folders that an installation interrupted by a crash left behind.
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    // Hidden names containing ".partial-" cover the staging folder, the set-aside ".old" folder
    // and the ".current" link; errors are ignored, so a leftover that cannot be removed does not
    // stop the install.
    if (name.starts_with(".") && name.find(kPartial) != std::string::npos) fs::remove_all(entry.path(), ec);
  }
}

// Moves the finished folder to its final name. A folder already there is a complete copy of
// that version that `current` does not point at (a start that failed after an earlier
// install): it is replaced.
Status move_into_place(const fs::path& staging, const fs::path& final_path) {
  std::error_code ec;
  fs::path aside;
  // symlink_status tests the name itself, so a dangling link at the final name is also moved
  // aside.
  if (fs::exists(fs::symlink_status(final_path, ec))) {
    aside = final_path.parent_path() / ("." + final_path.filename().string() + ".old" + std::string(kPartial) + unique_suffix());
    if (::rename(final_path.c_str(), aside.c_str()) != 0) {
      return fail("impossible de remplacer " + final_path.string() + " : " + files::errno_text(errno));
    }
  }
  if (::rename(staging.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    // The old folder is renamed back, without checking, so the version's name is not left empty
    // after being occupied.
    if (!aside.empty()) (void)::rename(aside.c_str(), final_path.c_str());
    return fail("impossible de nommer " + final_path.string() + " : " + files::errno_text(err));
  }
  if (!aside.empty()) fs::remove_all(aside, ec);
  // Syncing the parent folder makes the renames durable before `current` is pointed at the new
  // folder.
  return files::sync_folder(final_path.parent_path());
}

}  // namespace

Result<InstalledLayout> find_installed_layout(const fs::path& program) {
  fs::path folder = program.parent_path();
  fs::path root = folder.parent_path();
  std::error_code ec;
  // The layout is recognised by path shape alone: /usr/lib/sorvel/1.2.0/sorvel gives folder 1.2.0
  // and root /usr/lib/sorvel, which must hold a `current` symlink; the folder's name becomes
  // `running`.
  if (folder.empty() || root.empty() || !fs::is_symlink(root / "current", ec)) {
    return fail("sorvel ne tourne pas depuis une installation (lancé depuis " + folder.string() +
                ", sans lien « current » à côté) ; rien n'a été changé");
  }
  return InstalledLayout{root, folder.filename().string()};
}

Status point_current_at(const fs::path& root, std::string_view version) {
  // The link's target is the bare version, relative to root; rename then replaces `current` in one
  // step, so it never goes missing.
  fs::path link = root / (".current" + std::string(kPartial) + unique_suffix());
  if (::symlink(std::string(version).c_str(), link.c_str()) != 0) {
    return fail("impossible de créer " + link.string() + " : " + files::errno_text(errno));
  }
  fs::path current = root / "current";
  if (::rename(link.c_str(), current.c_str()) != 0) {
    int err = errno;
    ::unlink(link.c_str());
    return fail("impossible de changer " + current.string() + " : " + files::errno_text(err));
  }
  return files::sync_folder(root);
}

Status remove_older_versions(const InstalledLayout& layout) {
  std::error_code ec;
  const auto running = parse_version(layout.running);
  // Pruning needs the running folder name to parse as a version and `current` to read back as
  // exactly that name; otherwise success is returned with nothing removed.
  if (!running || fs::read_symlink(layout.root / "current", ec) != layout.running) return {};
  std::vector<std::pair<Version, fs::path>> older;
  for (const auto& entry : fs::directory_iterator(layout.root, ec)) {
    auto version = parse_version(entry.path().filename().string());
    if (version && *version < *running && entry.is_directory(ec) && !entry.is_symlink(ec)) {
      older.emplace_back(std::move(*version), entry.path());
    }
  }
  if (ec) return fail("lecture impossible de " + layout.root.string() + " : " + ec.message());
  // Newest first, and index 0 is kept: running 1.3.0 beside 1.0.0, 1.1.0 and 1.2.0 keeps 1.2.0 and
  // removes 1.1.0 and 1.0.0.
  std::ranges::sort(older, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 1; i < older.size(); ++i) {
    fs::remove_all(older[i].second, ec);
    if (ec) return fail("impossible de supprimer " + older[i].second.string() + " : " + ec.message());
  }
  return {};
}

Status install_version(const InstalledLayout& layout, std::string_view version, std::string_view package) {
  // Installing the running version would rename its folder away from under the running program, so
  // it is refused.
  if (version == layout.running) return fail("la version " + std::string(version) + " est celle qui tourne");
  remove_leftovers(layout.root);
  fs::path staging = layout.root / ("." + std::string(version) + std::string(kPartial) + unique_suffix());
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return fail("impossible de créer " + staging.string() + " : " + files::errno_text(errno));
  }
  std::error_code ec;
  auto done = extract_package(package, staging);
  // Either failure leaves the staging folder under its temporary name, and it is removed here.
  if (done) done = move_into_place(staging, layout.root / version);
  if (!done) {
    fs::remove_all(staging, ec);
    return done;
  }
  // A failure here leaves the new version folder complete but `current` unchanged.
  return point_current_at(layout.root, version);
}

}  // namespace sorvel::platform
