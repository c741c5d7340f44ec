// Update packages built from text lines, so the entry checks are reached with every kind of
// entry (tar checksums hide them from raw bytes). One entry per line:
//   "<kind> <path>[ <value>]"  kind: d folder, f file (value: its bytes), l symbolic link
//   (value: its target), h hard link (value: its target), c character device, p FIFO.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/fuzz.hpp"
#include "support/package_check.hpp"

using namespace sorvel;

namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append(archive*, void* out, const void* bytes, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return static_cast<la_ssize_t>(size);
}

void add_entry(archive* w, std::string_view line) {
  if (line.size() < 3 || line[1] != ' ') return;
  const char kind = line[0];
  auto [path, value] = fuzz::split_at(line.substr(2), ' ');
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), std::string(path).c_str());
  archive_entry_set_perm(e.get(), 0644);
  switch (kind) {
    case 'd': archive_entry_set_filetype(e.get(), AE_IFDIR); break;
    case 'f':
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(value.size()));
      break;
    case 'l':
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_copy_symlink(e.get(), std::string(value).c_str());
      break;
    case 'h':
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_copy_hardlink(e.get(), std::string(value).c_str());
      break;
    case 'c': archive_entry_set_filetype(e.get(), AE_IFCHR); break;
    case 'p': archive_entry_set_filetype(e.get(), AE_IFIFO); break;
    default: return;
  }
  if (archive_write_header(w, e.get()) != ARCHIVE_OK) return;
  if (kind == 'f') (void)archive_write_data(w, value.data(), value.size());
}

}  // namespace

SORVEL_FUZZ_TARGET {
  std::string package;
  {
    std::unique_ptr<archive, WriterFree> w(archive_write_new());
    archive_write_add_filter_gzip(w.get());
    archive_write_set_format_pax_restricted(w.get());
    if (archive_write_open(w.get(), &package, nullptr, append, nullptr) != ARCHIVE_OK) return 0;
    std::string_view rest = fuzz::as_text(data, size);
    while (!rest.empty()) {
      auto [line, next] = fuzz::split_at(rest, '\n');
      add_entry(w.get(), line);
      rest = next;
    }
    if (archive_write_close(w.get()) != ARCHIVE_OK) return 0;
  }
  fuzz::check_package(package);
  return 0;
}
