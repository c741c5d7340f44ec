#pragma once
// Key-value stores: named JSON files in one folder. Each file is read once, at the first
// opening, and later openings get the same in-memory store. Every operation is atomic with
// respect to the others; `put` writes the whole content, keys sorted, two-space indent,
// through a temporary file and a rename, with mode 0600.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace sorvel::platform {

class KvStore {
 public:
  using Entries = std::vector<std::pair<std::string, Json>>;

  std::optional<Json> get(const std::string& key) const;
  // Saves the content with `entries` set. The store takes them only once the file holds them:
  // after a failed save, `get` still answers what the file holds.
  [[nodiscard]] Status put(Entries entries);

  // True when the file existed at opening but did not hold a JSON object. Its bytes are then
  // moved aside (see `move_aside`) before the first save writes over them.
  bool damaged() const;

  // Renames the file on disk to "<name>.illisible", replacing an older one, so that content
  // the program could not read is kept for the user rather than overwritten.
  [[nodiscard]] Status move_aside();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class KvStores;
  explicit KvStore(std::filesystem::path path);
  [[nodiscard]] Status move_aside_locked();

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  Json content_ = Json::object();
  bool damaged_ = false;
};

class KvStores {
 public:
  explicit KvStores(std::filesystem::path folder);

  // The store of file `name` in the folder. A missing file gives an empty store; a file that
  // cannot be read as a JSON object gives an empty store marked damaged. A file that is there
  // but cannot be read (no permission, the folder is not a folder) is an error naming it.
  [[nodiscard]] Result<std::shared_ptr<KvStore>> open(const std::string& name);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::map<std::string, std::shared_ptr<KvStore>> open_;
};

}  // namespace sorvel::platform
