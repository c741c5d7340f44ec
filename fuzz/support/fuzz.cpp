/*
 * Shared helpers of the fuzz targets: a check that prints the broken property and aborts, one
 * scratch folder per process that is emptied and made again at each request, and a cut of text at
 * its first separator.
 */
#include "support/fuzz.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorvel::fuzz {
namespace fs = std::filesystem;

void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "propriété non tenue : %s\n", property);
  std::abort();
}

namespace {

// Removed at exit; made once per process below the system's temporary folder.
struct Scratch {
  fs::path root;
  Scratch() {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so afterwards pattern holds the
    // folder it created.
    std::string pattern = (fs::temp_directory_path() / "sorvel-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "dossier temporaire créé");
    root = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

const fs::path& scratch_folder() {
  static Scratch scratch;
  // Work goes into the subfolder "s", so each call can remove and recreate it while the mkdtemp
  // root stays.
  static const fs::path folder = scratch.root / "s";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directory(folder, ec);
  check(!ec, "dossier de travail vide");
  return folder;
}

std::pair<std::string_view, std::string_view> split_at(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace sorvel::fuzz
