/*
 * Creates a uniquely named folder under the system temporary directory for each TempDir and
 * deletes it with everything in it when the TempDir ends. In between, a test can point the XDG
 * variables into it, move whole files in and out as raw bytes, and link the fake model server the
 * test runner names.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cstdlib>

#include <gtest/gtest.h>

namespace sorvel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "sorvel-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and then
  // kept as the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored first so remove_all can enter and delete folders a test made
  // read-only; errors go to ec so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::use_as_xdg_home() const {
  for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                           {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},
                           {"XDG_RUNTIME_DIR", "runtime"}}) {
    fs::create_directories(path_ / sub);
    ::setenv(name, (path_ / sub).c_str(), 1);
  }
  ::unsetenv("SORVEL_API_URL");
  ::unsetenv("SORVEL_API_TOKEN");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void link_fake_llama_server(const fs::path& folder) {
  const char* fake = std::getenv("SORVEL_FAKE_LLAMA_SERVER");
  ASSERT_NE(fake, nullptr) << "SORVEL_FAKE_LLAMA_SERVER n'est pas défini : lancez ce test par ctest";
  fs::create_directories(folder);
  fs::create_symlink(fake, folder / "llama-server");
}

}  // namespace sorvel::testing
