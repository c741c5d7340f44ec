#pragma once
// A temporary folder for one test, removed afterwards; and the XDG folders pointed into it.

#include <filesystem>
#include <string>

namespace sorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Points XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR
  // at subfolders of this folder, and clears SORVEL_API_URL / SORVEL_API_TOKEN.
  void use_as_xdg_home() const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Links the fake local model server that ctest names in SORVEL_FAKE_LLAMA_SERVER as
// `<folder>/llama-server`. Outside ctest the variable is unset: a fatal failure that says so.
void link_fake_llama_server(const std::filesystem::path& folder);

}  // namespace sorvel::testing
