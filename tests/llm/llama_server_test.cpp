// The real llama.cpp server, built by scripts/setup-llama.sh, with the tiny model.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/kv_store.hpp"
#include "llm/bring_up.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "llm/local_server_fixture.hpp"
#include "llm/server.hpp"
#include "platform/secret_box.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that need the built llama-server and the tiny model: unset environment
// variables fail the test, an unbuilt server skips it, a missing model fails it.
struct RealServer : ::testing::Test {
  fs::path server_dir;
  fs::path model;
  testing::TempDir dir;

  void SetUp() override {
    const char* d = std::getenv("SORVEL_LLAMA_SERVER_DIR");
    const char* m = std::getenv("SORVEL_TINY_MODEL");
    // Checked before the assignments, since building a path from a null pointer is undefined.
    ASSERT_TRUE(d && m) << "the test environment names neither the server nor the model";
    server_dir = d;
    model = m;
    dir.use_as_xdg_home();
    if (!fs::exists(server_dir / "llama-server")) {
      GTEST_SKIP() << "llama-server is not built: run scripts/setup-llama.sh, then build again";
    }
    ASSERT_TRUE(fs::exists(model)) << model << " is missing: run scripts/setup-llama.sh";
  }
};

// Temperature 0, as the program asks for it; the tiny model's answer is fixed either way.
std::string chat_body(bool stream) {
  // max_tokens 8 keeps every request short; enable_thinking reaches the chat template through
  // chat_template_kwargs.
  Json body = {
      {"chat_template_kwargs", {{"enable_thinking", false}}},
      {"max_tokens", 8},
      {"messages", Json::array({{{"content", "Bonjour."}, {"role", "user"}}})},
      {"stream", stream},
      {"temperature", 0.0},
  };
  return dump_json(body);
}

// Runs a shell command and returns its whole standard output; a failed popen yields an empty
// string, which the callers' find checks read as nothing listed.
std::string command_output(const char* command) {
  std::string out;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // Reads in 4096-byte chunks until fread returns 0 at the end of the output or on error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The request goes through the server's Unix socket; with_key false leaves out the bearer token,
// so the server's refusal can be checked.
platform::HttpRequest chat_request(const LocalServer& server, bool stream, bool with_key) {
  platform::HttpRequest request{.method = "POST", .url = server.endpoint().base_url + "/chat/completions"};
  request.unix_socket = server.socket_path().string();
  request.headers = {{"content-type", "application/json"}};
  if (with_key) request.bearer_token = server.api_key();
  request.body = chat_body(stream);
  return request;
}

TEST_F(RealServer, StartsAnswersWithItsKeyOnlyAndStops) {
  auto started = LocalServer::spawn(server_dir, model, std::nullopt, dir / "llama-server.log");
  ASSERT_TRUE(started) << started.error();
  LocalServer server = std::move(*started);
  const pid_t pid = server.pid();
  // Requests are sent only once wait_healthy succeeds; on failure the server log is printed.
  ASSERT_TRUE(wait_healthy(server)) << testing::read_file(dir / "llama-server.log");
  // The key must not appear in the process's command line, which other local processes can read.
  EXPECT_EQ(cmdline(pid).find(server.api_key()), std::string::npos);
  // It listens on its socket, and on no TCP port.
  const std::string listening = command_output("ss -ltnpH");
  // ss prints the owning process as "pid=N,": the pid must be absent from the listening TCP
  // sockets and present among the listening Unix sockets.
  EXPECT_EQ(listening.find(fmt::format("pid={},", pid)), std::string::npos) << listening;
  EXPECT_NE(command_output("ss -lxpH").find(fmt::format("pid={},", pid)), std::string::npos);

  platform::HttpClient client;
  std::vector<std::string> lines;
  std::string buffer;
  auto streamed = client.send(
      chat_request(server, /*stream=*/true, /*with_key=*/true),
      [](const platform::HttpHead& head) {
        EXPECT_EQ(head.status, 200);
        return true;
      },
      [&](std::string_view piece) {
        buffer.append(piece);
        // Splits the stream on newlines, keeping a trailing partial line in buffer for the next
        // piece; empty separator lines are dropped.
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
          if (nl > 0) lines.push_back(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
        }
        return true;
      });
  ASSERT_TRUE(streamed) << streamed.error().text;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "data: [DONE]");
  std::string text;
  for (const auto& line : lines) {
    // Every kept line is a data line; the [DONE] sentinel fails JSON parsing and is skipped below.
    ASSERT_TRUE(line.starts_with("data: ")) << line;
    auto event = parse_json(line.substr(6));
    if (!event) continue;  // [DONE]
    const auto& delta = (*event)["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) {
      text += delta["content"].get<std::string>();
    }
  }
  EXPECT_FALSE(text.empty());

  auto whole = client.fetch(chat_request(server, /*stream=*/false, /*with_key=*/true));
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->head.status, 200);
  auto answer = parse_json(whole->body);
  ASSERT_TRUE(answer) << whole->body;
  EXPECT_TRUE((*answer)["timings"]["predicted_per_second"].is_number());

  // A 401 is still a completed HTTP exchange, so refused holds a response rather than an error.
  auto refused = client.fetch(chat_request(server, /*stream=*/true, /*with_key=*/false));
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->head.status, 401);

  // drop ends the process before returning, as the kill(pid, 0) check right after shows.
  LocalServer::drop(std::move(server));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(RealServer, AServerKilledDuringItsWarmUpIsSentNothingMoreNorIsAnyoneElse) {
  // The model is linked in at the path the engine derives, so the bring-up finds a model in place.
  fs::create_directories(model_path().parent_path());
  fs::create_symlink(model, model_path());
  platform::KvStores stores{dir / "data-store"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  Engine engine;
  BringUpConfig config;
  config.server_dir = server_dir;
  config.log_file = dir / "logs" / "llama-server.log";
  config.settings = &settings;
  config.cpu_usage = [](std::stop_token) { return std::optional<float>(0.0f); };
  std::unique_ptr<SocketSquatter> squatter;
  // Killed at the start of its warm-up (as the system does to a process that takes too much
  // memory at its first inference); someone then stands where its socket was.
  config.warm_up_prompts = [&] {
    // Read before the kill, since the endpoint disappears once the engine notices the exit.
    const std::string socket = engine.local_endpoint()->unix_socket;
    if (auto pid = server_child()) ::kill(*pid, SIGKILL);
    // Waits up to 20 s for the engine to drop the endpoint, so the squatter binds only after the
    // engine has seen the crash.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         engine.local_endpoint() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    squatter = std::make_unique<SocketSquatter>(socket);
    // Two prompts, the first with private-looking text: if the warm-up sent either one after the
    // crash, the squatter would record a connection.
    return std::vector<std::vector<Message>>{{{"user", "Ma skill privée : dossier Dupont."}},
                                             {{"user", "Bonjour."}}};
  };
  engine.set_bring_up(make_bring_up(config));
  engine.start();
  // start returns only after the bring-up has run, so the warm-up callback has already created the
  // squatter.
  ASSERT_TRUE(squatter && squatter->bound());
  EXPECT_EQ(squatter->connections(), 0);
  // No speed was stored, since no measurement ran against the dead server.
  EXPECT_FALSE(settings.load_settings().local_speed);
  EXPECT_EQ(engine.status(), (EngineStatus{EngineStatus::Error{
                                 "L'IA locale s'est arrêtée de façon inattendue (signal 9)."}}));
}

TEST_F(RealServer, DiesWithTheApplication) {
  // Starts the server under a parent that is then killed and expects the server to end with it;
  // the note explains a failure.
  auto result = start_in_killed_parent(server_dir, model, dir / "llama-server.log");
  EXPECT_TRUE(result.killed_with_parent) << result.note;
}

}  // namespace
}  // namespace sorvel::llm
