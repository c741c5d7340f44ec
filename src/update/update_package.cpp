/*
 * Checks, unpacks and builds update packages with libarchive. Reading goes through for_each_entry,
 * which opens the in-memory gzip tar, runs each header through check_entry (path shape, one
 * version folder, no path through a link seen earlier, allowed types) while summing declared
 * sizes, and hands each accepted entry to a callback. package_version passes a callback that
 * writes nothing; extract_package runs that full pass before a second one that writes. The Links
 * map is the state one pass's checks share, and every link in it is checked again once the last
 * header is read. make_package walks a folder in sorted order into a gzip pax archive collected in
 * a string.
 */
#include "update/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/files.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

// Deleters so a Reader, a Writer or an entry is freed with its matching libarchive call on every
// return path.
struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;

// libarchive's last error for `a`, or a fixed text when it has none, so a message is never built
// from a null pointer.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive illisible";
}

// A reader set up for the gzip filter and the tar format over the bytes in memory; a failure to
// open is an error carrying libarchive's message.
Result<Reader> open_package(std::string_view bytes) {
  Reader r(archive_read_new());
  if (!r) return fail("mémoire insuffisante");
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail("paquet illisible : " + archive_text(r.get()));
  }
  return r;
}

// Splits on every '/' and keeps empty parts so callers can refuse them: "a//b" gives "a", "", "b",
// "a/" gives "a", "", and "" gives one empty part; `start <= size` is what pushes the part after a
// final '/'.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t at = path.find('/', start);
    if (at == std::string_view::npos) at = path.size();
    parts.push_back(path.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// The entry's path below the version folder, as components; an error for any path that
// could leave it.
Result<std::vector<std::string_view>> entry_parts(std::string_view name, std::string& version) {
  if (name.empty() || name.front() == '/') return fail("chemin absolu refusé : « " + std::string(name) + " »");
  // Only one trailing '/' (a folder entry such as "1.2.0/") is dropped; a second one leaves an
  // empty part that is refused below.
  if (name.back() == '/') name.remove_suffix(1);
  auto parts = components(name);
  for (auto part : parts) {
    if (part.empty() || part == "." || part == "..") {
      return fail("chemin refusé dans le paquet : « " + std::string(name) + " »");
    }
    // The file system would refuse it only once the writing has begun.
    if (part.size() > NAME_MAX) return fail("nom trop long dans le paquet : « " + std::string(name) + " »");
  }
  // With an empty `version`, the first entry fixes the version folder; each later entry must start
  // with that same name.
  if (version.empty()) version = std::string(parts.front());
  if (parts.front() != version) return fail("le paquet contient plus d'un dossier de version");
  // The version folder's own entry ("1.2.0/") is left with no parts, which check_entry turns into
  // ".".
  parts.erase(parts.begin());
  return parts;
}

// The links of the package met so far: their path below the version folder ("a/l"), their
// target.
using Links = std::map<std::string, std::string, std::less<>>;

// The first `count` parts joined with '/', the form of the Links keys: ({"a", "b", "c"}, 2) gives
// "a/b".
std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// Whether a folder on the way to `parts` (its last component excluded) is one of `links`:
// what is written there would land wherever the link points.
bool passes_through_link(const std::vector<std::string_view>& parts, const Links& links) {
  // Every proper prefix is looked up: for {"a", "l", "f"} it tries "a" and then "a/l", never
  // "a/l/f" itself.
  for (std::size_t n = 1; n < parts.size(); ++n) {
    if (links.contains(joined(parts, n))) return true;
  }
  return false;
}

// A link's target, read from the link's folder, must stay inside the version folder, and
// only through real folders: an earlier link on the way would move the rest of it elsewhere.
Status check_link(const std::vector<std::string_view>& link_parts, std::string_view target, const Links& links) {
  if (target.empty() || target.front() == '/') return fail("lien vers un chemin absolu refusé");
  // Resolution starts in the folder holding the link, since a relative target is read from there.
  std::vector<std::string_view> at(link_parts.begin(), link_parts.end() - 1);
  auto steps = components(target);
  // Empty and "." steps leave the position unchanged, so they are dropped before walking.
  std::erase_if(steps, [](std::string_view part) { return part.empty() || part == "."; });
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] != "..") {
      at.push_back(steps[i]);
    } else if (at.empty()) {
      return fail("lien hors du dossier de version refusé : « " + std::string(target) + " »");
    } else {
      at.pop_back();
    }
    // Only intermediate positions are looked up; the last step may name a link. Example: link
    // "a/l" with target "../b/c" moves from {"a"} to {}, then to {"b"} (refused if "b" is a link),
    // then to {"b", "c"}, which is not looked up.
    if (i + 1 < steps.size() && links.contains(joined(at, at.size()))) {
      return fail("lien qui passe par un autre lien refusé : « " + std::string(target) + " »");
    }
  }
  return {};
}

// The entry's path relative to the version folder ("." for the folder itself). A link is
// added to `links`.
Result<fs::path> check_entry(archive_entry* e, std::string& version, Links& links) {
  // A missing pathname becomes "", which entry_parts refuses, so `name` is not null in the
  // messages further down.
  const char* name = archive_entry_pathname(e);
  auto parts = entry_parts(name != nullptr ? name : "", version);
  if (!parts) return fail(parts.error());
  // Only links from earlier entries are known at this point.
  if (passes_through_link(*parts, links)) {
    return fail("chemin qui passe par un lien refusé dans le paquet : « " + std::string(name) + " »");
  }
  fs::path relative = ".";
  if (!parts->empty()) {
    relative = fs::path(parts->front());
    for (std::size_t i = 1; i < parts->size(); ++i) relative /= fs::path(parts->at(i));
  }
  // Hard links are refused before the type is read, whatever type the entry claims.
  if (archive_entry_hardlink(e) != nullptr) return fail("lien physique refusé dans le paquet");
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      return relative;
    case AE_IFREG:
      // A file cannot stand in for the version folder, which has no parts.
      if (parts->empty()) return fail("le dossier de version ne peut pas être un fichier");
      return relative;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (parts->empty()) return fail("le dossier de version ne peut pas être un lien");
      // check_link refuses an empty target, so a null target never reaches the map.
      if (auto ok = check_link(*parts, target != nullptr ? target : "", links); !ok) return fail(ok.error());
      // The key is the link's path below the version folder, the form passes_through_link and
      // check_link look up.
      links.emplace(joined(*parts, parts->size()), target);
      return relative;
    }
    default:
      return fail("entrée spéciale refusée dans le paquet : « " + std::string(name) + " »");
  }
}

// Runs `each` on every entry after checking it; stops at the first error.
Status for_each_entry(std::string_view bytes, std::string& version,
                      const std::function<Status(archive*, archive_entry*, const fs::path&)>& each) {
  auto r = open_package(bytes);
  if (!r) return fail(r.error());
  archive_entry* e = nullptr;
  std::uint64_t unpacked = 0;
  bool any = false;
  Links links;
  while (true) {
    int got = archive_read_next_header(r->get(), &e);
    if (got == ARCHIVE_EOF) break;
    if (got != ARCHIVE_OK) return fail("paquet illisible : " + archive_text(r->get()));
    auto relative = check_entry(e, version, links);
    if (!relative) return fail(relative.error());
    // A negative declared size counts as zero in the running total.
    unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
    // Checked before the callback, so extraction stops before writing an entry that takes the
    // total past kMaxUnpackedBytes (4 GiB).
    if (unpacked > kMaxUnpackedBytes) return fail("paquet trop volumineux une fois décompressé");
    if (auto ok = each(r->get(), e, *relative); !ok) return ok;
    any = true;
  }
  // An archive with no entries at all, not even the version folder, is refused.
  if (!any) return fail("paquet vide");
  // A link checked before a later link on its way was made is checked again with them all.
  for (const auto& [path, target] : links) {
    // Example: link "x" with target "d/f" passes when read while "d" is not yet a link; if "d"
    // arrives later as a link, this pass refuses "x".
    if (auto ok = check_link(components(path), target, links); !ok) return ok;
  }
  return {};
}

Status write_file(archive* a, archive_entry* e, const fs::path& path) {
  // Only the entry's execute bits choose the mode, 0755 or 0644, before the umask applies; the
  // package's other permission bits and its owner are not used.
  mode_t mode = (archive_entry_perm(e) & 0111) != 0 ? 0755 : 0644;
  // O_EXCL fails on any existing path, so a second file entry with the same name or a file already
  // in `into` is an error, never overwritten; O_NOFOLLOW refuses a link as the last component.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("impossible de créer " + path.string() + " : " + files::errno_text(errno));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  Status result;
  int got = ARCHIVE_OK;
  // Each block comes with its offset; seeking there leaves the gaps of a sparse entry unwritten.
  while ((got = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      result = fail("écriture impossible dans " + path.string() + " : " + files::errno_text(errno));
      break;
    }
    const char* p = static_cast<const char*>(block);
    for (std::size_t left = size; left > 0;) {
      ssize_t n = ::write(fd, p, left);
      // A write interrupted by a signal is retried with the same pointer and count.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fail("écriture impossible dans " + path.string() + " : " + files::errno_text(errno));
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // A failed write also ends the outer loop, with `got` still ARCHIVE_OK, so the read-error
    // check below is skipped.
    if (!result) break;
  }
  // Any code other than ARCHIVE_EOF ending the loop, warnings included, is reported as a read
  // error.
  if (result && got != ARCHIVE_EOF) result = fail("paquet illisible : " + archive_text(a));
  // Sets the length to the declared size, which gives a trailing gap its length; for a plain file
  // it equals what was written.
  if (result && ::ftruncate(fd, archive_entry_size(e)) != 0) result = fail("écriture impossible : " + files::errno_text(errno));
  // The file's data reaches disk before the next entry is read.
  if (result && ::fsync(fd) != 0) result = fail("écriture impossible : " + files::errno_text(errno));
  ::close(fd);
  return result;
}

Status write_entry(archive* a, archive_entry* e, const fs::path& into, const fs::path& relative) {
  if (relative == ".") return {};  // the version folder itself is `into`
  fs::path path = into / relative;
  std::error_code ec;
  // Parents are created on demand, so an entry needs no earlier folder entry; check_entry has
  // already refused paths through links of the package.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("impossible de créer " + path.parent_path().string() + " : " + ec.message());
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      // A folder already made as the parent of an earlier entry is accepted as it is.
      if (!fs::is_directory(path, ec) && ::mkdir(path.c_str(), 0755) != 0) {
        return fail("impossible de créer " + path.string() + " : " + files::errno_text(errno));
      }
      return {};
    case AE_IFLNK:
      // The target is written as found in the package; check_link has already bounded it to the
      // version folder.
      if (::symlink(archive_entry_symlink(e), path.c_str()) != 0) {
        return fail("impossible de créer " + path.string() + " : " + files::errno_text(errno));
      }
      return {};
    // Only regular files reach this branch, since check_entry refuses every other type.
    default:
      return write_file(a, e, path);
  }
}

// Gathers the root and each real folder below it, skipping links to folders, then passes each to
// files::sync_folder, stopping at the first failure.
Status sync_folders(const fs::path& root) {
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  if (ec) return fail("lecture impossible de " + root.string() + " : " + ec.message());
  for (const auto& folder : folders) {
    if (auto synced = files::sync_folder(folder); !synced) return synced;
  }
  return {};
}

}  // namespace

// Runs every check with a callback that writes nothing; `version` starts empty, so it is taken
// from the first entry.
Result<std::string> package_version(std::string_view package) {
  std::string version;
  auto ok = for_each_entry(package, version, [](archive*, archive_entry*, const fs::path&) -> Status { return {}; });
  if (!ok) return fail(ok.error());
  return version;
}

Status extract_package(std::string_view package, const fs::path& into) {
  std::string version;
  // Every entry is checked before the first byte is written.
  if (auto checked = package_version(package); !checked) return fail(checked.error());
  // The second pass decompresses again and repeats the checks while writing, again from an empty
  // version.
  auto written = for_each_entry(package, version, [&](archive* a, archive_entry* e, const fs::path& rel) {
    return write_entry(a, e, into, rel);
  });
  if (!written) return written;
  // Folders are handed to sync_folders only once every entry is written.
  return sync_folders(into);
}

namespace {

// libarchive's write callback: appends each compressed block to the std::string given as client
// data and reports the whole block consumed.
la_ssize_t append_bytes(archive*, void* out, const void* data, std::size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

Status add_entry(archive* w, const fs::path& path, const std::string& name) {
  // lstat, so a link is stored as a link rather than followed.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail("lecture impossible de " + path.string() + " : " + files::errno_text(errno));
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  // Only the modification time is kept; permissions are normalized below and no owner is set.
  archive_entry_set_mtime(e.get(), st.st_mtime, 0);
  std::string bytes;
  if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(e.get(), AE_IFDIR);
    archive_entry_set_perm(e.get(), 0755);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail("lecture impossible de " + path.string() + " : " + ec.message());
    archive_entry_set_filetype(e.get(), AE_IFLNK);
    archive_entry_set_perm(e.get(), 0777);
    archive_entry_set_symlink(e.get(), target.c_str());
  } else if (S_ISREG(st.st_mode)) {
    // The whole file is read into memory first, since its header must carry the size.
    auto read = files::read(path);
    if (!read) return fail(read.error());
    bytes = std::move(*read);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), (st.st_mode & 0111) != 0 ? 0755 : 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  } else {
    return fail("fichier spécial refusé : " + path.string());
  }
  // An empty file writes its header only.
  if (archive_write_header(w, e.get()) != ARCHIVE_OK ||
      (!bytes.empty() && archive_write_data(w, bytes.data(), bytes.size()) < 0)) {
    return fail("écriture du paquet impossible : " + archive_text(w));
  }
  return {};
}

}  // namespace

Result<std::string> make_package(const fs::path& folder, std::string_view version) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("dossier introuvable : " + folder.string());
  std::vector<fs::path> paths;
  // The iterator does not follow links to folders by default, so such a link is listed once and
  // add_entry stores it as a link.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return fail("lecture impossible de " + folder.string() + " : " + ec.message());
  // Sorting gives the same order on every run and puts each folder before its content, since a
  // path compares below any path that extends it.
  std::ranges::sort(paths);
  std::string out;
  Writer w(archive_write_new());
  archive_write_add_filter_gzip(w.get());
  archive_write_set_format_pax_restricted(w.get());
  // No open or close callbacks: the archive only appends to `out`.
  if (archive_write_open(w.get(), &out, nullptr, append_bytes, nullptr) != ARCHIVE_OK) {
    return fail("écriture du paquet impossible : " + archive_text(w.get()));
  }
  // The folder itself comes first, as "<version>/", which entry_parts maps to ".".
  if (auto ok = add_entry(w.get(), folder, std::string(version) + "/"); !ok) return fail(ok.error());
  for (const auto& path : paths) {
    // Names are relative to `folder` under the version prefix: "lib/x.so" in the folder becomes
    // "1.2.0/lib/x.so".
    std::string name = std::string(version) + "/" + path.lexically_relative(folder).string();
    if (auto ok = add_entry(w.get(), path, name); !ok) return fail(ok.error());
  }
  // Closing flushes the end of the gzip stream; `out` is complete only after it.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return fail("écriture du paquet impossible : " + archive_text(w.get()));
  return out;
}

}  // namespace sorvel::platform
