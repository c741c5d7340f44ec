// The local server process, with the fake server in place of the real program.

#include "llm/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.hpp"
#include "llm/local_server_fixture.hpp"
#include "platform/http_client.hpp"
#include "platform/system_info.hpp"
#include "support/closed_port.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

TEST_F(FakeServerDir, StartsWithTheCommandLineInOrderAndTheKeyOnlyInItsEnvironment) {
  // A cloud token given to us through the environment is ours alone.
  ::setenv("SORVEL_API_TOKEN", "jeton-secret", 1);
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  for (bool with_projector : {false, true}) {
    SCOPED_TRACE(with_projector ? "with projector" : "without projector");
    std::optional<fs::path> projector;
    if (with_projector) projector = dir / "audio" / "mmproj x.gguf";
    auto server = LocalServer::spawn(server_dir, dir / "model.gguf", projector, log);
    ASSERT_TRUE(server) << server.error();
    Json record = wait_for_record(server->pid());

    std::vector<std::string> argv = {(server_dir / "llama-server").string()};
    const unsigned threads =
        server_thread_count(platform::physical_cores(), platform::logical_processors());
    for (auto& a : server_arguments(dir / "model.gguf", server->port(), threads, projector)) {
      argv.push_back(a);
    }
    EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(record["cwd"], server_dir.string());
    // Its key, where to find programs and the user's language: nothing else.
    const Json& env = record["env"];
    EXPECT_EQ(env["LLAMA_API_KEY"], server->api_key());
    EXPECT_EQ(env["LC_MESSAGES"], "fr_FR.UTF-8");
    EXPECT_EQ(env["PATH"], std::getenv("PATH"));
    EXPECT_FALSE(env.contains("SORVEL_API_TOKEN"));
    EXPECT_FALSE(env.contains("SORVEL_SOURCE_DIR"));
    for (const auto& [name, value] : env.items()) {
      EXPECT_TRUE(name == "LLAMA_API_KEY" || name == "PATH" || name == "LANG" ||
                  name == "LANGUAGE" || name.starts_with("LC_"))
          << name;
    }
    // Every local user can read a command line; the key is not on it.
    EXPECT_EQ(cmdline(server->pid()).find(server->api_key()), std::string::npos);
    LocalServer::drop(std::move(*server));
  }
  ::unsetenv("SORVEL_API_TOKEN");
  ::unsetenv("LC_MESSAGES");
}

TEST_F(FakeServerDir, EachStartHasItsOwnPortAndKeyAndAnswersOnLoopback) {
  auto a = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
  ASSERT_TRUE(a) << a.error();
  // Once the first listens, its port cannot be handed out again.
  ASSERT_TRUE(wait_healthy(*a));
  auto b = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, dir / "b.log");
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(wait_healthy(*b));
  EXPECT_NE(a->port(), b->port());
  EXPECT_NE(a->api_key(), b->api_key());
  EXPECT_EQ(a->api_key().size(), 48u);
  EXPECT_EQ(a->health_url(), "http://127.0.0.1:" + std::to_string(a->port()) + "/health");
  EXPECT_EQ(a->base_url(), "http://127.0.0.1:" + std::to_string(a->port()) + "/v1");
}

TEST_F(FakeServerDir, TheLogHoldsOnlyTheLatestStartWithBothStreams) {
  write_file(log, "sortie d'un démarrage précédent\n");
  auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(wait_healthy(*server));
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("précédent"), std::string::npos);
  EXPECT_NE(text.find("fake-llama: sortie standard\n"), std::string::npos);
  EXPECT_NE(text.find("fake-llama: sortie d'erreur\n"), std::string::npos);
}

TEST_F(FakeServerDir, AServerThatExitedAtStartIsSeenAndStopsSilently) {
  write_file(server_dir / "fake-llama.json", R"({"exit_at_start": 3})");
  auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
  ASSERT_TRUE(server) << server.error();
  std::optional<platform::ExitStatus> exited;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(exited = server->exited()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(exited, (platform::ExitStatus{3, 0}));
  LocalServer::drop(std::move(*server));
}

TEST_F(FakeServerDir, AProgramThatTookThePortFirstIsRefusedAndSentNothing) {
  // The server runs but never listens: someone else bound its port first.
  write_file(server_dir / "fake-llama.json", R"({"bind": false})");
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
    ASSERT_TRUE(server) << server.error();
    wait_for_record(server->pid());
    // A plain socket of the test's own binds it first.
    const int fd = testing::listening_socket(address, server->port());
    if (fd < 0) continue;  // no IPv6 here
    auto healthy = wait_healthy(*server, {}, 20s);
    ASSERT_FALSE(healthy);
    EXPECT_EQ(healthy.error(),
              "Un autre programme occupe le port de l'IA locale : elle n'a pas été démarrée.");
    // Not even a connection reached the stand-in.
    pollfd waiting{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    ::close(fd);
    LocalServer::drop(std::move(*server));
  }
}

TEST_F(FakeServerDir, FailuresComeBeforeAnyProcessExists) {
  auto no_log = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt,
                                   dir / "missing" / "llama-server.log");
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), "No such file or directory");

  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  auto no_program = LocalServer::spawn(empty, dir / "model.gguf", std::nullopt, log);
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error(), "Impossible de lancer " + (empty / "llama-server").string() +
                                    " : No such file or directory");
  EXPECT_FALSE(fs::exists(empty / "fake-llama-record.json"));
}

TEST_F(FakeServerDir, TheServerDiesWithTheApplication) {
  auto server = start_in_killed_parent(server_dir, dir / "model.gguf", log);
  EXPECT_TRUE(server.killed_with_parent) << server.note;
}

TEST(ServerFolders, BesideTheExecutableAndInTheLogFolder) {
  testing::TempDir dir;
  dir.use_as_xdg_home();
  EXPECT_EQ(server_log_path(), dir / "state" / "io.sorvel.desktop" / "logs" / "llama-server.log");
  EXPECT_EQ(server_dir().filename(), "llama");
}

}  // namespace
}  // namespace sorvel::llm
