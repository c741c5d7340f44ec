// The release tool: packs and signs an installed version folder and writes "latest.json".
//   sorvel_release <version folder> <private key PEM> <package URL> <output folder>
//     writes <output>/sorvel-<version>-linux-x86_64.tar.gz and <output>/latest.json; the
//     version is the folder's name.
//   sorvel_release --public-key <private key PEM>
//     prints the Base64 public key, the value of the build option SORVEL_UPDATE_PUBKEY.
// Make a key with: openssl genpkey -algorithm ed25519 -out release-key.pem
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "update/release.hpp"
#include "update/signature.hpp"
#include "update/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvel;

int failed(const std::string& text) {
  std::fprintf(stderr, "sorvel_release : %s\n", text.c_str());
  return 1;
}

int print_public_key(const fs::path& key_file) {
  auto pem = files::read(key_file);
  if (!pem) return failed(pem.error());
  auto key = platform::public_key_of(*pem);
  if (!key) return failed(key.error());
  std::printf("%s\n", key->c_str());
  return 0;
}

int release(const fs::path& folder, const fs::path& key_file, const std::string& url, const fs::path& out) {
  auto pem = files::read(key_file);
  if (!pem) return failed(pem.error());
  std::string version = fs::weakly_canonical(folder).filename().string();
  auto made = platform::make_release(folder, version, *pem, url);
  if (!made) return failed(made.error());
  std::string name = "sorvel-" + version + "-" + std::string(platform::kUpdatePlatform) + ".tar.gz";
  if (auto ok = files::write_atomic(out / name, made->package, 0644); !ok) return failed(ok.error());
  if (auto ok = files::write_atomic(out / "latest.json", made->manifest, 0644); !ok) return failed(ok.error());
  std::printf("%s\n%s\n", (out / name).c_str(), (out / "latest.json").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--public-key") return print_public_key(argv[2]);
  if (argc == 5) return release(argv[1], argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage : sorvel_release <dossier de version> <clé privée PEM> <adresse du paquet> <dossier de sortie>\n"
               "        sorvel_release --public-key <clé privée PEM>\n");
  return 2;
}
