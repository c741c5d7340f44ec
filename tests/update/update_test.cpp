// The updater's pieces: version precedence, the manifest reader, signatures, the package's
// safe unpacking, the installed layout's swap, and the bounded fetches over loopback.
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/base64.hpp"
#include "fakes/update_server.hpp"
#include "support/temp_dir.hpp"
#include "update/installed_layout.hpp"
#include "update/release.hpp"
#include "update/signature.hpp"
#include "update/update_package.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each version ranks strictly below the next.
  const char* ordered[] = {"0.3.1-alpha", "0.3.1-alpha.1", "0.3.1-alpha.beta", "0.3.1-beta.2",
                           "0.3.1-beta.11", "0.3.1-rc.1", "0.3.1", "0.3.2", "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    // For example, alpha ranks below alpha.1 (fewer identifiers), alpha.1 below alpha.beta
    // (numbers below words), beta.2 below beta.11 (numeric comparison), rc.1 below the release
    // 0.3.1, and 0.3.2 below 0.10.0.
    EXPECT_LT(*parse_version(ordered[i]), *parse_version(ordered[i + 1]));
  }
  // Build metadata after + plays no part in precedence.
  EXPECT_EQ(*parse_version("1.2.3+build.5"), *parse_version("1.2.3"));
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  // Refused forms include leading zeros in a number or numeric pre-release, an empty pre-release
  // or build part, a v prefix, an empty identifier, and a component too large to hold.
  for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x",
                           "1.2.3+", "1.2.3-a..b", "1..3", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text).has_value());
  }
}

TEST(Signature, VerifiesOnlyTheSignedBytesWithTheSignersKey) {
  auto pem = generate_ed25519_key();
  ASSERT_TRUE(pem) << pem.error();
  auto key = parse_public_key(*public_key_of(*pem));
  ASSERT_TRUE(key);
  // A 32-byte key encodes to 44 characters: 11 groups of four, the last padded.
  EXPECT_EQ(base64_encode(std::string(key->begin(), key->end())).size(), 44u);
  auto signature = sign_ed25519(*pem, "paquet");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verify_ed25519(*key, "paquet", *signature));
  EXPECT_FALSE(verify_ed25519(*key, "paquet!", *signature));
  // A signature with its first byte dropped no longer verifies.
  EXPECT_FALSE(verify_ed25519(*key, "paquet", signature->substr(1)));
  auto other = parse_public_key(*public_key_of(*generate_ed25519_key()));
  EXPECT_FALSE(verify_ed25519(*other, "paquet", *signature));

  EXPECT_FALSE(parse_public_key("").has_value());
  // 31 bytes, one short of an Ed25519 public key.
  EXPECT_FALSE(parse_public_key(base64_encode(std::string(31, 'k'))).has_value());
  EXPECT_FALSE(sign_ed25519("pas une clé", "x").has_value());
}

TEST(Base64, DecodesStrictly) {
  EXPECT_EQ(*base64_decode(base64_encode("sorvel")), "sorvel");
  EXPECT_EQ(*base64_decode(base64_encode("ab")), "ab");
  // The bits past the last byte must be zero: each byte string has one text, so a text
  // changed in those bits is not read as the same bytes.
  EXPECT_EQ(*base64_decode("QUI="), "AB");
  // Each is refused: a length not a multiple of four, padding inside the text, whitespace, padding
  // only, a character outside the alphabet, or spare bits past the last byte that are not zero.
  for (const char* bad : {"abc", "ab=c", "a b=", "ab\n=", "====", "ab*=", "QR==", "QUJ=", "QUJD/B=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

TEST(Manifest, ReadsThisPlatformsEntryAndNamesTheKeyThatFails) {
  std::string sig = base64_encode(std::string(64, 's'));
  // The signature goes in as 64 raw bytes and is read back as those same bytes.
  auto good = parse_manifest(manifest_text("0.4.0", "https://h/p.tar.gz", std::string(64, 's')));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version, "0.4.0");
  EXPECT_EQ(good->url, "https://h/p.tar.gz");
  EXPECT_EQ(good->signature, std::string(64, 's'));

  struct Case {
    std::string text;
    std::string error;
  };
  auto with = [&](const std::string& version, const std::string& platforms) {
    return R"({"version": )" + version + R"(, "platforms": )" + platforms + "}";
  };
  std::string entry = R"({"linux-x86_64": {"url": "u", "signature": ")" + sig + R"("}})";
  const Case cases[] = {
      {"[1]", "un objet est attendu"},
      {"{", "manifeste illisible"},
      {R"({"platforms": {}})", "« version » manque"},
      {with("4", entry), "« version »"},
      {with(R"("4.0")", entry), "version invalide"},
      {with(R"("0.4.0")", R"({"windows-x86_64": {}})"), "aucune entrée pour « linux-x86_64 »"},
      {with(R"("0.4.0")", R"({"linux-x86_64": {"signature": "x"}})"), "« url » manque"},
      {with(R"("0.4.0")", R"({"linux-x86_64": {"url": "u", "signature": "abcd"}})"), "« signature »"},
      {R"({"version": "0.4.0", "version": "0.5.0", "platforms": )" + entry + "}", "version"},
      {R"({"version": "0.4.0", "notes": 3, "platforms": )" + entry + "}", "« notes »"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(Package, UnpacksWhatWasPackedWithModesAndInnerLinks) {
  TempDir src, out;
  write_file(src / "sorvel", "programme");
  ::chmod((src / "sorvel").c_str(), 0755);
  write_file(src / "llama/llama-server", "serveur");
  write_file(src / "llama/libggml.so.1", "lib");
  fs::create_symlink("libggml.so.1", src / "llama/libggml.so");
  // Packs the folder's tree as version 0.4.0; package_version reads that back from the archive.
  auto package = make_package(src.path(), "0.4.0");
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package_version(*package), "0.4.0");

  ASSERT_TRUE(extract_package(*package, out.path()));
  EXPECT_EQ(read_file(out / "sorvel"), "programme");
  EXPECT_EQ(fs::status(out / "sorvel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Exec bits are carried as they were: sorvel was made 0755, while llama-server was written
  // without exec.
  EXPECT_EQ(fs::status(out / "llama/llama-server").permissions() & fs::perms::owner_exec, fs::perms::none);
  // An inner relative link stays a link, and reading through it reaches the packed library.
  EXPECT_EQ(fs::read_symlink(out / "llama/libggml.so"), "libggml.so.1");
  EXPECT_EQ(read_file(out / "llama/libggml.so"), "lib");
}

TEST(Package, RefusesEntriesThatCouldLeaveTheVersionFolderAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(fakes::ArchiveWriter&)> hostile;
    const char* error;
  };
  const Case cases[] = {
      {"absolute", [](fakes::ArchiveWriter& w) { w.add("/etc/x", AE_IFREG, "x"); }, "chemin absolu"},
      {"dot-dot", [](fakes::ArchiveWriter& w) { w.add("0.4.0/../../x", AE_IFREG, "x"); }, "chemin refusé"},
      {"dot", [](fakes::ArchiveWriter& w) { w.add("0.4.0/./x", AE_IFREG, "x"); }, "chemin refusé"},
      {"second folder", [](fakes::ArchiveWriter& w) { w.add("0.5.0/x", AE_IFREG, "x"); }, "plus d'un dossier"},
      {"device", [](fakes::ArchiveWriter& w) { w.add("0.4.0/null", AE_IFCHR); }, "entrée spéciale"},
      {"fifo", [](fakes::ArchiveWriter& w) { w.add("0.4.0/fifo", AE_IFIFO); }, "entrée spéciale"},
      {"hard link", [](fakes::ArchiveWriter& w) { w.add("0.4.0/h", AE_IFREG, "", "0.4.0/sorvel", true); }, "lien physique"},
      {"link out", [](fakes::ArchiveWriter& w) { w.add("0.4.0/l", AE_IFLNK, "", "../../etc/passwd"); }, "hors du dossier"},
      {"link deep out", [](fakes::ArchiveWriter& w) { w.add("0.4.0/a/l", AE_IFLNK, "", "../../x"); }, "hors du dossier"},
      {"absolute link", [](fakes::ArchiveWriter& w) { w.add("0.4.0/l", AE_IFLNK, "", "/etc/passwd"); }, "chemin absolu"},
      {"chained links",
       [](fakes::ArchiveWriter& w) {
         // d/l names "..", so it resolves to 0.4.0 itself; m names d/l/.., which through that link
         // resolves to the parent of 0.4.0, outside the folder.
         w.add("0.4.0/d/", AE_IFDIR).add("0.4.0/d/l", AE_IFLNK, "", "..").add("0.4.0/m", AE_IFLNK, "", "d/l/..");
         w.add("0.4.0/m/EVADE", AE_IFREG, "x");
       },
       "passe par un autre lien"},
      {"chained links made backwards",
       [](fakes::ArchiveWriter& w) {
         // The same links made in the opposite order, so m exists before the link it passes
         // through.
         w.add("0.4.0/m", AE_IFLNK, "", "d/l/..").add("0.4.0/d/", AE_IFDIR).add("0.4.0/d/l", AE_IFLNK, "", "..");
       },
       "passe par un autre lien"},
      {"written through a link",
       [](fakes::ArchiveWriter& w) { w.add("0.4.0/a", AE_IFLNK, "", "llama").add("0.4.0/a/x", AE_IFREG, "x"); },
       "passe par un lien"},
      // A name the file system cannot hold, which it refuses only once the writing has begun.
      {"folder name too long", [](fakes::ArchiveWriter& w) { w.add("0.4.0/" + std::string(256, 'a') + "/", AE_IFDIR); },
       "nom trop long"},
      {"file name too long", [](fakes::ArchiveWriter& w) { w.add("0.4.0/d/" + std::string(300, 'a'), AE_IFREG, "x"); },
       "nom trop long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ArchiveWriter w;
    // Every case starts with a valid folder and program, so the emptiness check below shows that
    // one refused entry leaves nothing written, not even the good entries before it.
    w.add("0.4.0/", AE_IFDIR).add("0.4.0/sorvel", AE_IFREG, "programme");
    c.hostile(w);
    std::string bytes = w.bytes();
    // package_version refuses the same archives without unpacking them.
    EXPECT_FALSE(package_version(bytes).has_value());
    TempDir out;
    auto done = extract_package(bytes, out.path());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    EXPECT_TRUE(fs::is_empty(out.path())) << "the good entry before the bad one was written";
  }
  EXPECT_FALSE(package_version("pas une archive").has_value());
  // Neither text that is not an archive nor an archive with no entries yields a version.
  EXPECT_FALSE(package_version(fakes::ArchiveWriter().bytes()).has_value());
}

// <tmp>/lib/sorvel/0.3.1/sorvel with `current` pointing at it.
struct InstalledFixture {
  InstalledFixture() {
    write_file(root / "0.3.1/sorvel", "ancien");
    fs::create_directory_symlink("0.3.1", root / "current");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  TempDir prefix;
  fs::path root = prefix / "lib/sorvel";
};

TEST(InstalledLayout, IsFoundOnlyBesideACurrentLink) {
  InstalledFixture f;
  // Found from a program inside a version folder: the root, the running folder's name and the
  // program path through current.
  auto layout = find_installed_layout(f.root / "0.3.1/sorvel");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->root, f.root);
  EXPECT_EQ(layout->running, "0.3.1");
  EXPECT_EQ(layout->current_program(), f.root / "current/sorvel");

  auto build = find_installed_layout(f.prefix / "build/src/sorvel");
  ASSERT_FALSE(build.has_value());
  EXPECT_NE(build.error().find("ne tourne pas depuis une installation"), std::string::npos);
  // The error names the path it was given.
  EXPECT_NE(build.error().find("build/src"), std::string::npos);
}

TEST(InstalledLayout, InstallSwapsCurrentAndKeepsTheOldFolder) {
  InstalledFixture f;
  auto layout = *find_installed_layout(f.root / "0.3.1/sorvel");
  TempDir src;
  write_file(src / "sorvel", "nouveau");
  // Unpacks 0.4.0 beside 0.3.1 and moves current to it, keeping the old folder.
  ASSERT_TRUE(install_version(layout, "0.4.0", *make_package(src.path(), "0.4.0")));
  EXPECT_EQ(fs::read_symlink(f.root / "current"), "0.4.0");
  EXPECT_EQ(read_file(f.root / "current/sorvel"), "nouveau");
  EXPECT_EQ(read_file(f.root / "0.3.1/sorvel"), "ancien");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"0.3.1", "0.4.0", "current"}));

  // A complete folder of that version left by an earlier attempt is replaced.
  ASSERT_TRUE(point_current_at(f.root, "0.3.1"));
  write_file(src / "sorvel", "refait");
  ASSERT_TRUE(install_version(layout, "0.4.0", *make_package(src.path(), "0.4.0")));
  EXPECT_EQ(read_file(f.root / "current/sorvel"), "refait");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"0.3.1", "0.4.0", "current"}));
}

TEST(InstalledLayout, AFailureMidwayLeavesCurrentAndNoTrace) {
  InstalledFixture f;
  auto layout = *find_installed_layout(f.root / "0.3.1/sorvel");
  // Refused while unpacking: a ".." entry after good ones.
  fakes::ArchiveWriter w;
  // The refused entry comes after a folder and a program have been accepted.
  w.add("0.4.0/", AE_IFDIR).add("0.4.0/sorvel", AE_IFREG, "nouveau").add("0.4.0/../x", AE_IFREG, "x");
  auto done = install_version(layout, "0.4.0", w.bytes());
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("chemin refusé"), std::string::npos) << done.error();
  // No 0.4.0 folder and no partial folder remain, and current still names 0.3.1.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"0.3.1", "current"}));

  // What a crash mid-install left behind goes with the next installation.
  fs::create_directories(f.root / ".0.4.0.partial-dead/llama");
  TempDir src;
  write_file(src / "sorvel", "nouveau");
  ASSERT_TRUE(install_version(layout, "0.4.0", *make_package(src.path(), "0.4.0")));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"0.3.1", "0.4.0", "current"}));
  // point_current_at moves current back, and the old program is still reachable through it.
  ASSERT_TRUE(point_current_at(f.root, "0.3.1"));
  EXPECT_EQ(fs::read_symlink(f.root / "current"), "0.3.1");
  EXPECT_EQ(read_file(f.root / "current/sorvel"), "ancien");
}

UpdaterConfig config_for(const fakes::UpdateServer& server) {
  UpdaterConfig c;
  c.endpoints = {server.manifest_url()};
  c.pubkey = server.public_key();
  c.running_version = "0.3.1";
  return c;
}

TEST(Updater, OffersOnlyANewerPublishedVersion) {
  fakes::UpdateServer server;
  auto updater = Updater::build(config_for(server));
  ASSERT_TRUE(updater) << updater.error();
  // Only strictly newer versions are offered: 0.3.1-rc.1 ranks below the running 0.3.1, while
  // 1.0.0-beta ranks above it despite being a pre-release.
  for (auto [published, offered] : {std::pair{"0.3.2", true}, {"0.3.1", false}, {"0.3.0", false},
                                    {"0.3.1-rc.1", false}, {"1.0.0-beta", true}}) {
    SCOPED_TRACE(published);
    server.publish(published);
    auto found = updater->check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), offered);
    if (offered) {
      EXPECT_EQ((*found)->version, published);
    }
  }
  // A download is one request, verified.
  server.publish("0.4.0");
  // check gives a result holding an optional record, hence the double dereference.
  auto record = **updater->check();
  auto bytes = updater->download(record);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(package_version(*bytes), "0.4.0");
  // The download made exactly one request for the package and returned bytes that read as 0.4.0.
  EXPECT_EQ(server.requests_for(server.package_path("0.4.0")), 1u);
}

TEST(Updater, RefusesToBuildWithoutEndpointOrKey) {
  fakes::UpdateServer server;
  struct Case {
    std::function<void(UpdaterConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {[](UpdaterConfig& c) { c.endpoints.clear(); }, "aucune adresse de manifeste"},
      {[](UpdaterConfig& c) { c.endpoints = {""}; }, "aucune adresse de manifeste"},
      {[](UpdaterConfig& c) { c.pubkey.clear(); }, "aucune clé publique"},
      {[](UpdaterConfig& c) { c.pubkey = "abcd"; }, "clé publique invalide"},
      {[](UpdaterConfig& c) { c.running_version = "dev"; }, "version invalide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    UpdaterConfig config = config_for(server);
    c.change(config);
    auto built = Updater::build(config);
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
  }
}

TEST(Updater, BoundsTheManifestFetch) {
  fakes::UpdateServer server;
  UpdaterConfig config = config_for(server);
  // One second, so the stalled case fails quickly.
  config.stall_timeout = std::chrono::seconds(1);
  auto updater = *Updater::build(config);
  struct Case {
    fakes::FileRoute route;
    const char* error;
  };
  const Case cases[] = {
      {{.body = "absent", .status = 404}, "manifeste : réponse 404 Not Found"},
      {{.body = std::string(70 * 1024, ' ')}, "manifeste trop volumineux"},
      {{.body = "{}", .stall = true}, "manifeste injoignable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server.files().route("/latest.json", c.route);
    auto found = updater.check();
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
  }
}

}  // namespace
}  // namespace sorvel::platform
