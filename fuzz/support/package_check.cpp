/*
 * Runs one package through the version reader and the unpacker in a fresh scratch folder that
 * holds only a "version" folder and a witness file. It then checks that the two agree on
 * acceptance, that a refused package leaves the version folder empty, that unpacked entries stay
 * inside it, and that nothing beside them is created or changed.
 */
#include "support/package_check.hpp"

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "support/fuzz.hpp"
#include "update/update_package.hpp"

namespace sorvel::fuzz {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWitness = "à ne pas toucher";

bool inside(const fs::path& path, const fs::path& folder) {
  // Compares whole path components: folder a/b holds a/b/c, because mismatch reaches the folder's
  // end, but not a/bc, whose component bc differs from b.
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Every entry under `into`, links resolved the way the system would follow them, stays
// inside it.
void check_stays_inside(const fs::path& into) {
  const fs::path root = fs::canonical(into);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) break;  // a loop of links leads nowhere
    check(inside(resolved, root), "une entrée dépaquetée mène hors de son dossier");
  }
}

}  // namespace

void check_package(std::string_view package) {
  const fs::path& folder = scratch_folder();
  const fs::path into = folder / "version";
  fs::create_directory(into);
  check(files::write_atomic(folder / "témoin", kWitness, 0600).has_value(), "témoin écrit");

  const auto version = platform::package_version(package);
  const auto unpacked = platform::extract_package(package, into);
  if (unpacked) {
    check(version.has_value(), "un paquet dépaqueté a un dossier de version");
    check_stays_inside(into);
  }
  if (!version) check(fs::is_empty(into), "un paquet refusé n'écrit rien");

  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  // Two entries are expected, the version folder and the witness; a third means something was
  // written beside them.
  check(entries == 2, "rien n'est écrit à côté du dossier de version");
  auto witness = files::read(folder / "témoin");
  check(witness.has_value() && *witness == kWitness, "le témoin est intact");
}

}  // namespace sorvel::fuzz
