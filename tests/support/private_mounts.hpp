#pragma once
// Real file-system faults for a test, made inside a child of `in_child` so that the machine's
// own mounts never change: a small file system that is full, a folder that is read-only for
// root too, and a second user.

#include <filesystem>
#include <string>

namespace sorvel::testing {

// Gives the calling process mounts of its own (in a user namespace when it may not do so
// directly). False when the system allows neither: the test then has nothing to run on.
bool enter_private_mounts();

// Mounts a 64 KiB tmpfs over `dir` (made if missing).
void mount_small_tmpfs(const std::filesystem::path& dir);
// Fills the file system of `dir` to its last byte.
void fill_up(const std::filesystem::path& dir);

// Makes `dir` (made if missing) read-only: a bind mount over itself, remounted read-only.
void mount_read_only(const std::filesystem::path& dir);

// The text a test child returns when it could not make its faults, and the test is skipped.
inline constexpr const char* kNoPrivateMounts = "pas de montages privés";

}  // namespace sorvel::testing
