#pragma once
// The installed layout that an update swaps as a whole:
//   <prefix>/lib/sorvel/<version>/sorvel     the program, the local model server beside it
//   <prefix>/lib/sorvel/current -> <version> the version that starts
//   <prefix>/bin/sorvel -> ../lib/sorvel/current/sorvel
// A new version becomes visible under its final name only once it is complete, and `current`
// is switched by renaming a new link over the old one, so a crash at any point leaves one
// complete version that starts. Callers serialise installations; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

struct InstalledLayout {
  std::filesystem::path root;  // <prefix>/lib/sorvel
  std::string running;         // the version folder the program runs from

  std::filesystem::path current_program() const { return root / "current" / "sorvel"; }
};

// The layout of the program at `program` (its real path); an error naming the folder when it
// does not run from an installed version folder (a build folder, say).
[[nodiscard]] Result<InstalledLayout> find_installed_layout(const std::filesystem::path& program);

// Unpacks `package` as the folder <root>/<version> (through a temporary sibling folder, every
// file and folder flushed), then points `current` at it. On failure `current` is unchanged
// and nothing is left under the version's name.
[[nodiscard]] Status install_version(const InstalledLayout& layout, std::string_view version, std::string_view package);

// Once the program runs through `current` (a restart into a new version succeeded): removes
// every version folder older than the one before the running version. The running version and
// the newest older one (the way back) stay, and so do newer folders and whatever is not a
// version folder. Nothing is removed while `current` points elsewhere.
[[nodiscard]] Status remove_older_versions(const InstalledLayout& layout);

// Points `current` at the version folder `version` in one rename.
[[nodiscard]] Status point_current_at(const std::filesystem::path& root, std::string_view version);

}  // namespace sorvel::platform
