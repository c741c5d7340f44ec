#pragma once
// The update package: a gzip-compressed tar archive of one version folder, every entry under
// "<version>/". The folder's name is the package's own version, inside the signed bytes, so a
// signed package cannot be passed off as another version. Reading is strict: only folders,
// regular files and symbolic links that stay inside the folder; no absolute path, no "." or
// "..", no hard link, no device. Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

// Unpacked bytes a package may hold at most.
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// The version folder's name once every entry has passed the checks.
[[nodiscard]] Result<std::string> package_version(std::string_view package);

// Writes the version folder's content into `into` (an existing empty folder), each file
// flushed to disk. Checks every entry first: on a refused entry nothing is written.
[[nodiscard]] Status extract_package(std::string_view package, const std::filesystem::path& into);

// Packs `folder` (files, folders and links, in name order) under "<version>/".
[[nodiscard]] Result<std::string> make_package(const std::filesystem::path& folder, std::string_view version);

}  // namespace sorvel::platform
