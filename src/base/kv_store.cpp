/*
 * Keeps each file's JSON object in memory behind the store's own mutex: reads answer from that
 * copy, and `put` rewrites the whole file first and only then updates the copy. `KvStores` gives
 * one shared store per name, reads the file at the first opening only, and marks the store damaged
 * when the file is not a JSON object. The first `put` on a damaged store renames the file aside
 * before writing.
 */
#include "base/kv_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/diag.hpp"
#include "base/files.hpp"

namespace sorvel::platform {
namespace fs = std::filesystem;

KvStore::KvStore(fs::path path) : path_(std::move(path)) {}

std::optional<Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing into the content once the lock is released.
  return *it;
}

bool KvStore::damaged() const {
  std::lock_guard lock(mutex_);
  return damaged_;
}

Status KvStore::move_aside() {
  std::lock_guard lock(mutex_);
  return move_aside_locked();
}

Status KvStore::move_aside_locked() {
  fs::path aside = path_;
  aside += ".illisible";
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    // A missing file counts as success: there is nothing to keep.
    if (errno != ENOENT) return fail(files::errno_text(errno));
  } else {
    diag::line("Stockage : {} illisible, gardé sous {}", path_.filename().string(),
               aside.filename().string());
  }
  // Cleared on either path, so the next `put` does not rename the file it has just written.
  damaged_ = false;
  return {};
}

Status KvStore::put(Entries entries) {
  std::lock_guard lock(mutex_);
  if (damaged_) {
    if (auto moved = move_aside_locked(); !moved) return moved;
  }
  // Works on a copy, so a failed write leaves the content as it was. When `entries` names a key
  // twice, the later value wins.
  Json next = content_;
  for (auto& [key, value] : entries) next[key] = std::move(value);
  if (auto written = files::write_atomic(path_, dump_json(next, 2) + "\n", 0600); !written) return written;
  content_ = std::move(next);
  return {};
}

KvStores::KvStores(fs::path folder) : folder_(std::move(folder)) {}

Result<std::shared_ptr<KvStore>> KvStores::open(const std::string& name) {
  // Refuses anything that could leave the folder or name the folder itself.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(fmt::format("nom de fichier invalide : {}", name));
  }
  std::lock_guard lock(mutex_);
  // A later opening gets the same store, damaged or not, without reading the file again.
  if (auto it = open_.find(name); it != open_.end()) return it->second;
  auto store = std::shared_ptr<KvStore>(new KvStore(folder_ / name));
  struct stat st {};
  const bool present = ::stat(store->path_.c_str(), &st) == 0;
  if (!present && errno != ENOENT) {
    return fail(fmt::format("{} : {}", store->path_.string(), files::errno_text(errno)));
  }
  if (present) {
    auto bytes = files::read(store->path_);
    if (!bytes) return fail(fmt::format("{} : {}", store->path_.string(), bytes.error()));
    auto parsed = parse_json(*bytes);
    // Valid JSON that is not an object, such as an array, is treated like unreadable text.
    if (parsed && parsed->is_object()) {
      store->content_ = std::move(*parsed);
    } else {
      store->damaged_ = true;
    }
  }
  open_.emplace(name, store);
  return store;
}

}  // namespace sorvel::platform
