// The local server process, with the fake server in place of the real program.

#include "llm/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "llm/local_server_fixture.hpp"
#include "platform/system_info.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// The token must not reach the server, and the locale variable must. Each pass compares the fake's
// record with the expected argv, cwd and environment.
TEST_F(FakeServerDir, StartsWithTheCommandLineInOrderAndTheKeyOnlyInItsEnvironment) {
  // A cloud token given to us through the environment is ours alone.
  ::setenv("SORVEL_API_TOKEN", "jeton-secret", 1);
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  for (bool with_projector : {false, true}) {
    SCOPED_TRACE(with_projector ? "with projector" : "without projector");
    std::optional<fs::path> projector;
    // The space in this path would show up if arguments were split on spaces.
    if (with_projector) projector = dir / "audio" / "mmproj x.gguf";
    auto server = LocalServer::spawn(server_dir, dir / "model.gguf", projector, log);
    ASSERT_TRUE(server) << server.error();
    Json record = wait_for_record(server->pid());

    // The expected argv is the program path followed by server_arguments for the same inputs, so
    // the order must match exactly.
    std::vector<std::string> argv = {(server_dir / "llama-server").string()};
    const unsigned threads =
        server_thread_count(platform::physical_cores(), platform::logical_processors());
    for (auto& a : server_arguments(dir / "model.gguf", server->socket_path(), threads, projector)) {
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
    // An allow-list: any other variable fails and is reported by name.
    for (const auto& [name, value] : env.items()) {
      EXPECT_TRUE(name == "LLAMA_API_KEY" || name == "PATH" || name == "LANG" ||
                  name == "LANGUAGE" || name.starts_with("LC_"))
          << name;
    }
    // Every local user can read a command line; the key is not on it.
    EXPECT_EQ(cmdline(server->pid()).find(server->api_key()), std::string::npos);
    // Dropped before the next pass; wait_for_record tells the new record apart by its pid.
    LocalServer::drop(std::move(*server));
  }
  ::unsetenv("SORVEL_API_TOKEN");
  ::unsetenv("LC_MESSAGES");
}

// Both servers run at once. Each start has its own socket and its own 48-character key, kept in an
// owner-only runtime folder under the test's XDG home.
TEST_F(FakeServerDir, EachStartHasItsOwnSocketAndKeyInThePrivateRuntimeFolder) {
  auto a = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(wait_healthy(*a));
  auto b = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, dir / "b.log");
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(wait_healthy(*b));
  EXPECT_NE(a->socket_path(), b->socket_path());
  EXPECT_NE(a->api_key(), b->api_key());
  EXPECT_EQ(a->api_key().size(), 48u);
  const fs::path runtime = dir / "runtime" / "io.sorvel.desktop";
  EXPECT_EQ(a->socket_path().parent_path(), runtime);
  EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_all);
  // HTTP goes to localhost/v1 through the socket path, so no TCP port is needed, as the --port
  // check below confirms.
  EXPECT_EQ(a->endpoint(), (Endpoint{"http://localhost/v1", a->api_key(), false,
                                     a->socket_path().string()}));
  // Nothing of the server is on a command line but its socket.
  EXPECT_EQ(cmdline(a->pid()).find("--port"), std::string::npos);

  // The path is copied first because drop takes the server by move; afterwards the socket file
  // must be gone.
  const fs::path socket = a->socket_path();
  ASSERT_TRUE(fs::is_socket(socket));
  LocalServer::drop(std::move(*a));
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(FakeServerDir, ASocketPathTooLongForAnAddressGoesToAPrivateFolderOfItsOwn) {
  // 120 characters of runtime folder leave no room in a socket address (108 bytes).
  const fs::path deep = dir / std::string(60, 'r') / std::string(60, 'u');
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(wait_healthy(*server));
  // The fallback folder is named sorvel-..., keeps the socket path under 108 bytes and is removed
  // on drop.
  const fs::path own = server->socket_path().parent_path();
  EXPECT_LT(server->socket_path().native().size(), 108u);
  EXPECT_TRUE(own.filename().string().starts_with("sorvel-")) << own;
  struct stat st {};
  // lstat is used so that a symlink in the folder's place would fail S_ISDIR. The folder must
  // belong to this user and have mode 0700.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  LocalServer::drop(std::move(*server));
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(FakeServerDir, AnotherUserCannotReachTheServer) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can act as another user here";
  auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(wait_healthy(*server));
  // The test's temporary folder is private too: let the other user walk down to the runtime
  // folder, so that only the runtime folder's own mode stands in its way.
  for (fs::path p = server->socket_path().parent_path().parent_path(); p != dir.path().parent_path();
       p = p.parent_path()) {
    // Runs from the runtime folder's parent up to and including the test folder, which leaves the
    // runtime folder's mode as the only barrier.
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string socket = server->socket_path().string();
  // The child sets the gid before the uid, since after setuid it could no longer change group. It
  // answers by exit code: 10 and 11 are setup failures, 0 means connected, 4 refused without
  // EACCES, 1 bound, 3 bind refused otherwise, and 2 both refused.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(11);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::_exit(0);
    if (errno != EACCES) ::_exit(4);
    // Nor can it put a socket of its own where ours goes.
    const std::string squat = (server->socket_path().parent_path() / "llama-1-1.sock").string();
    sockaddr_un other{};
    other.sun_family = AF_UNIX;
    squat.copy(other.sun_path, squat.size());
    const int own = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(own, reinterpret_cast<sockaddr*>(&other), sizeof other) == 0) ::_exit(1);
    ::_exit(errno == EACCES ? 2 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "0: connected, 1: bound in our folder, 4: not refused";
}

// The log of an earlier start must be replaced rather than appended to, and the fake's stdout and
// stderr must both land in it.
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

// The fake's config makes it exit with code 3 at start. exited() is polled every 5 ms for up to 10
// s, and drop must still work on the ended process.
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

// A log in a missing folder fails with the system's error text, and a missing program fails with a
// French message naming it. No record appears, so the fake never ran.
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

// Needs SORVEL_SERVER_PARENT to be set; the note names the step that went wrong.
TEST_F(FakeServerDir, TheServerDiesWithTheApplication) {
  auto server = start_in_killed_parent(server_dir, dir / "model.gguf", log);
  EXPECT_TRUE(server.killed_with_parent) << server.note;
}

TEST(ServerFolders, BesideTheExecutableAndInTheLogFolder) {
  testing::TempDir dir;
  dir.use_as_xdg_home();
  // The log path follows from the XDG state folder that the temporary directory now provides.
  EXPECT_EQ(server_log_path(), dir / "state" / "io.sorvel.desktop" / "logs" / "llama-server.log");
  EXPECT_EQ(server_dir().filename(), "llama");
}

}  // namespace
}  // namespace sorvel::llm
