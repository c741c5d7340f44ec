// The asset table: request paths to files on a small fixture site, and the real pages table
// against the page build's output, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "host/assets.hpp"
#include "host/page_assets.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::host {
// The same table that app_context_test.cpp uses.
const AssetTable& fixture_assets();

namespace {

namespace fs = std::filesystem;

// The fixture files are found through the source root taken from the environment, not through the
// working directory.
fs::path source_dir() { return std::getenv("SORVEL_SOURCE_DIR"); }

// A request, the table key it must resolve to, and the MIME type served with it.
struct Case {
  std::string request;
  std::string key;
  std::string mime;
};

TEST(AssetTable, RequestPathsResolveToTheirFile) {
  // resolve treats the empty path and "/" as the document, and tries ".html" or "/index.html" for
  // bare names. It drops the query and fragment, collapses dot segments without climbing above the
  // root, merges repeated slashes and adds a missing leading slash. Any other unknown path gets
  // the document.
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/assets/dot.png", "/assets/dot.png", "image/png"},
      {"/about", "/about.html", "text/html"},             // + ".html"
      {"/docs", "/docs/index.html", "text/html"},         // + "/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/x", "/index.html", "text/html"},                 // unknown: the document
      {"/assets/missing.js", "/index.html", "text/html"},  // under /assets/ too
      {"/assets/app.js?v=3#top", "/assets/app.js", "text/javascript"},
      {"/a/../index.html", "/index.html", "text/html"},
      {"/../../assets/./app.js", "/assets/app.js", "text/javascript"},
      {"//assets//style.css", "/assets/style.css", "text/css"},
      {"assets/app.js", "/assets/app.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("request « " + c.request + " »");
    auto asset = fixture_assets().resolve(c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, c.key);
    EXPECT_EQ(asset->mime, c.mime);
    // The served bytes must equal the fixture file at the key without its leading slash.
    EXPECT_EQ(asset->bytes, testing::read_file(source_dir() / "tests/host/fixtures/site" / c.key.substr(1)));
  }
}

// Unlike resolve, lookup does no normalising or fallback: only the exact stored key matches.
TEST(AssetTable, LookupIsExactAndCaseSensitive) {
  const AssetTable& table = fixture_assets();
  EXPECT_TRUE(table.lookup("/index.html").has_value());
  EXPECT_FALSE(table.lookup("/INDEX.html").has_value());
  EXPECT_FALSE(table.lookup("index.html").has_value());
  EXPECT_FALSE(table.lookup("/index.htm").has_value());
  EXPECT_FALSE(table.lookup("/assets").has_value());
}

TEST(AssetTable, DamagedEntryGivesNothing) {
  std::string_view good;
  for (const auto& e : fixture_assets().entries()) {
    if (e.key == "/index.html") good = e.compressed;
  }
  ASSERT_FALSE(good.empty());
  // One copy cut in half and one with a byte appended: both a short stream and trailing data must
  // be refused.
  std::string truncated(good.substr(0, good.size() / 2));
  std::string trailing = std::string(good) + "x";
  for (const std::string& bytes : {truncated, trailing}) {
    const AssetEntry entries[] = {{"/index.html", "text/html", bytes}};
    AssetTable table(entries);
    EXPECT_FALSE(table.lookup("/index.html").has_value());
    // resolve also gives nothing here; it does not fall back to some other entry.
    EXPECT_FALSE(table.resolve("/").has_value());
  }
}

TEST(AssetTable, KeysAreSortedAndEveryScriptIsAModule) {
  for (const AssetTable* table : {&fixture_assets(), &page_assets()}) {
    auto entries = table->entries();
    // Strictly increasing: the keys are sorted and no key appears twice.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
    for (const auto& e : entries) {
      if (e.key.ends_with(".js")) {
        EXPECT_EQ(e.mime, "text/javascript") << e.key;
      }
    }
  }
}

TEST(PageAssets, TableEqualsThePageBuildByteForByte) {
  // The directory of the page build output comes from the environment.
  fs::path dist = std::getenv("SORVEL_PAGES_DIR");
  std::set<std::string> on_disk;
  for (const auto& f : fs::recursive_directory_iterator(dist)) {
    // generic_string gives forward slashes on every platform, so the keys match the table's form.
    if (f.is_regular_file()) on_disk.insert("/" + fs::relative(f.path(), dist).generic_string());
  }
  std::set<std::string> in_table;
  for (const auto& e : page_assets().entries()) {
    in_table.insert(std::string(e.key));
    auto bytes = page_assets().lookup(e.key);
    ASSERT_TRUE(bytes.has_value()) << e.key;
    // lookup gives the decompressed bytes, which must equal the built file.
    EXPECT_TRUE(*bytes == testing::read_file(dist / std::string(e.key).substr(1))) << e.key;
  }
  // Comparing the two sets catches a file missing from the table as well as an extra entry.
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(in_table.contains("/index.html"));
}

}  // namespace
}  // namespace sorvel::host
