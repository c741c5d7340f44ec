#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace sorvel::files {

// The file's bytes, or the system's description of the failure.
[[nodiscard]] Result<std::string> read(const std::filesystem::path& path);

// The bytes of a regular file, opened without following a link and without waiting on a FIFO
// (relative to the open folder `dir_fd`, or AT_FDCWD); anything else is refused, and so is a
// file of more than `max_bytes`, without reading it.
[[nodiscard]] Result<std::string> read_regular(int dir_fd, const char* name,
                                               std::size_t max_bytes = std::string::npos);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`: a crash leaves the old content or the new one, never half of either. The file gets
// `mode`; a missing parent folder is created with mode 0700. The temporary files that saves of
// processes now gone left in the folder ("<name>.<pid>.<n>.tmp") are removed first.
[[nodiscard]] Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Flushes the folder's own entries (names created, renamed or removed in it) to disk.
[[nodiscard]] Status sync_folder(const std::filesystem::path& folder);

// The text of errno, for messages that wrap a system failure.
std::string errno_text(int error);

}  // namespace sorvel::files
