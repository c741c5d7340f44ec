// The real program with the real local model server (the tiny model in place of the
// main model, so nothing is downloaded): once the server it started listens, "Quitter sorvel"
// from the tray ends the program, and no server of this program is left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "e2e/app_under_test.hpp"
#include "e2e/status_notifier_host.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;

// A process that has ended but was not reaped yet counts as gone.
bool alive(pid_t pid) {
  std::string stat = testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// The live processes whose arguments name `model`: the servers started for this test's home.
std::vector<pid_t> servers_of(const fs::path& model) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args = testing::read_file(entry.path() / "cmdline");
    std::replace(args.begin(), args.end(), '\0', '\n');
    if (args.find("\n" + model.string() + "\n") == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (alive(pid)) found.push_back(pid);
  }
  return found;
}

TEST(LocalServerQuitE2e, ANormalQuitLeavesNoLocalServerBehind) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  const char* tiny = std::getenv("SORVEL_TINY_MODEL");
  ASSERT_TRUE(tiny != nullptr && fs::exists(tiny)) << "modèle minuscule absent : scripts/setup-llama.sh";

  AppUnderTest app;
  app.write_settings({{"engineMode", "local"}, {"onboarded", true}, {"keepLocalReady", true}});
  const fs::path model = app.home() / "data" / "io.sorvel.desktop" / "models" / "gemma-4-E2B_q4_0-it.gguf";
  fs::create_directories(model.parent_path());
  fs::copy_file(tiny, model);
  const fs::path server_log = app.home() / "state" / "io.sorvel.desktop" / "logs" / "llama-server.log";

  StatusNotifierHost panel(app.bus_address());
  ASSERT_TRUE(panel.ready());
  app.start({"--au-demarrage"});

  // The start prepares the local engine: its server comes up on the model and waits for work. A
  // loaded machine takes minutes over it; the bound only catches a start that never ends.
  std::vector<pid_t> servers;
  ASSERT_TRUE(eventually([&] { return !(servers = servers_of(model)).empty(); }, 300s)) << app.log();
  ASSERT_TRUE(eventually([&] { return testing::read_file(server_log).find("print_timing") != std::string::npos; },
                         600s))
      << testing::read_file(server_log) << "\n" << app.log();
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers.front();

  ASSERT_TRUE(eventually([&] { return !panel.items().empty(); }, 30s)) << app.log();
  TrayItemRef item = panel.items().front();
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] { return (menu = panel.menu(item)).size() == 5; }));
  ASSERT_EQ(menu[4].label, "Quitter sorvel");
  ASSERT_TRUE(panel.click(item, menu[4].id));

  EXPECT_EQ(app.process().wait_exit(120s), 0) << app.log();
  EXPECT_FALSE(alive(server)) << "le serveur local " << server << " tourne encore";
  EXPECT_TRUE(servers_of(model).empty());
  // A server the program failed to end would be killed here, not left to the machine.
  if (alive(server)) ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace sorvel::e2e
