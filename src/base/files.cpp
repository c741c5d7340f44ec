/*
 * Whole-file reads on raw descriptors and crash-safe writes by temporary file, flush and rename.
 * write_atomic names its temporaries "<name>.<pid>.<n>.tmp" and, before each write,
 * remove_abandoned_temporaries parses that same pattern back with temporary_writer to delete those
 * of dead processes, so the naming and the parser must change together. read and read_regular
 * share read_all, which always closes the descriptor it is given. sync_folder flushes a folder's
 * entries on their own.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <optional>

#include "base/paths.hpp"

namespace sorvel::files {
namespace fs = std::filesystem;

std::string errno_text(int error) { return std::strerror(error); }

namespace {

// Integer division: a limit of 65536 bytes reads "64 Kio", one under 1024 reads "0 Kio".
std::string too_large(std::size_t max_bytes) {
  return fmt::format("fichier de plus de {} Kio", max_bytes / 1024);
}

// Reads `fd` to its end and closes it; more than `max_bytes` is an error.
Result<std::string> read_all(int fd, std::size_t max_bytes = std::string::npos) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Checked before every read, the one that finds the end included, so any total above max_bytes
    // fails; with the default npos no size can.
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail(too_large(max_bytes));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The writer's pid in the name of a temporary file of `write_atomic`, "<name>.<pid>.<n>.tmp".
std::optional<pid_t> temporary_writer(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  // Parses the digits after the last dot and, on success, cuts them and the dot from `name`, so
  // the next call reads the field before; for example, "a.json.4242.7.tmp" gives 7, then 4242.
  auto number_before = [&name]() -> std::optional<long> {
    std::size_t dot = name.rfind('.');
    // Refuses a name with nothing before the dot or nothing after it.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    long value = 0;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data() + dot + 1, end, value);
    // The whole field must be digits, so "12a" is no number.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    name = name.substr(0, dot);
    return value;
  };
  if (!number_before()) return std::nullopt;  // the writer's counter
  auto pid = number_before();
  // from_chars accepts a leading '-', and kill treats zero or negative pids as process groups, so
  // only positive pids count.
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A save killed before its rename leaves its temporary file, and nothing else would ever take
// it away (it may hold a copy of a secret). The name carries its writer's pid: the files of a
// process that is gone go, those of a save under way in a living process stay.
void remove_abandoned_temporaries(const fs::path& folder) {
  std::error_code ec;
  // An unreadable folder or a failing step ends the scan silently; the save goes on regardless.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::optional<pid_t> writer = temporary_writer(it->path().filename().native());
    // This process's own temporaries may belong to a save under way on another thread.
    if (!writer || *writer == ::getpid()) continue;
    // Signal 0 only probes: ESRCH alone means the process is gone; EPERM means it lives under
    // another user, so its file stays.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    std::error_code kind;
    // Only regular files go; links, folders and other entries are left as they are.
    if (it->symlink_status(kind).type() == fs::file_type::regular) ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<std::string> read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  return read_all(fd);
}

Result<std::string> read_regular(int dir_fd, const char* name, std::size_t max_bytes) {
  // O_NOFOLLOW fails on a final symbolic link, and O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  // fstat on the descriptor checks the very file opened, not whatever the name points at later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("pas un fichier ordinaire");
  }
  // Refused from the size alone; read_all still applies the limit, since the file can grow after
  // fstat.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(too_large(max_bytes));
  }
  return read_all(fd, max_bytes);
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto s = paths::ensure_private_dir(path.parent_path()); !s) return s;
  // An empty parent means the current folder.
  remove_abandoned_temporaries(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  // Gives two saves of the same path in one process different temporary names.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
  // O_EXCL fails when the name exists, so the write never lands in a file or link already there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  // Closes and removes the temporary so a failed save leaves nothing behind.
  auto abandon = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes; the loop resumes after what was written.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is reduced by the umask, so it is set again exactly.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  // Flushed before the rename, so the name never points at data not yet on disk.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  }
  // rename replaces the old file in one step, so readers see the old content or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is ignored: the new file is already in place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return fail("écriture impossible de " + folder.string() + " : " + errno_text(err));
  }
  ::close(fd);
  return {};
}

}  // namespace sorvel::files
