// What self-update reads from the built-in configuration, and where an installed program
// starts from.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/application.hpp"

namespace sorvel::host {
const AssetTable& fixture_assets();
}

namespace sorvel::app {
namespace {

namespace fs = std::filesystem;

TEST(Updates, TheConfigurationCarriesOneUpdaterEntry) {
  auto context = host::build_app_context(host::fixture_assets());
  ASSERT_TRUE(context) << context.error();
  // The built-in configuration holds exactly one plugin entry, the updater's, and its only setting
  // is the windows block, so updater_config yields no endpoints and an empty key.
  ASSERT_EQ(context->plugins.size(), 1u);
  const Json& entry = context->plugins.at("updater");
  EXPECT_EQ(entry.at("windows"), Json({{"installMode", "passive"}}));
  auto config = updater_config(*context);
  ASSERT_TRUE(config) << config.error();
  // A build without update options: no endpoint, no key.
  EXPECT_TRUE(config->endpoints.empty());
  EXPECT_EQ(config->pubkey, "");
  EXPECT_EQ(config->running_version, "0.3.1");

  context->plugins["updater"]["endpoints"] = {"https://maj.example/latest.json"};
  context->plugins["updater"]["pubkey"] = "clé";
  config = updater_config(*context);
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://maj.example/latest.json"});
  EXPECT_EQ(config->pubkey, "clé");
  // An endpoint list holding a number instead of a string makes updater_config fail outright
  // rather than skip the entry.
  context->plugins["updater"]["endpoints"] = {3};
  EXPECT_FALSE(updater_config(*context).has_value());
}

TEST(Updates, AnInstalledProgramStartsThroughCurrent) {
  testing::TempDir prefix;
  testing::write_file(prefix / "lib/sorvel/0.3.1/sorvel", "");
  fs::create_directory_symlink("0.3.1", prefix / "lib/sorvel/current");
  // A program inside a version folder beside a current link maps to the same program reached
  // through current, so a restart after current moves starts the new version; a path outside such
  // a layout comes back unchanged.
  EXPECT_EQ(launcher_path(prefix / "lib/sorvel/0.3.1/sorvel"), prefix / "lib/sorvel/current/sorvel");
  EXPECT_EQ(launcher_path(prefix / "build/src/sorvel"), prefix / "build/src/sorvel");
}

}  // namespace
}  // namespace sorvel::app
