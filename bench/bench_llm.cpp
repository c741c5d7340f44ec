// Local engine timings, whole-program: the real server from spawn to its first healthy answer
// through LocalServer::spawn and wait_healthy, beside the same program started by hand and
// polled every 5 ms (medians of alternating starts, and their difference); SHA-256 of a 1 GiB file against the system's sha256sum on the
// same file, as a ratio (below 1: faster than sha256sum); a 48-token answer through
// Engine::complete against the same request sent by curl, time to the first piece and to the
// end, as ratios (1.0: no overhead of ours); and the stream reader's throughput on a 1 MB
// stream in the server's own event format, in MB/s.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "llm/chat.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "llm/server.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


// The yardstick: the same program with the same arguments and key, started with posix_spawn
// and asked for its health every 5 ms on a socket in the same folder, as one would by hand.
// Seconds to the first healthy answer, or -1.
double bare_spawn_to_healthy(const fs::path& server_dir, const fs::path& model, const fs::path& log) {
  auto key = sorvel::llm::new_api_key();
  if (!key) return -1;
  const fs::path socket = sorvel::paths::instance_dir() / "bare.sock";
  if (!sorvel::paths::ensure_own_private_dir(socket.parent_path())) return -1;
  ::unlink(socket.c_str());
  const fs::path program = server_dir / "llama-server";
  std::vector<std::string> args = {program.string()};
  for (auto& a : sorvel::llm::server_arguments(
           model, socket,
           sorvel::llm::server_thread_count(sorvel::platform::physical_cores(),
                                            sorvel::platform::logical_processors()),
           std::nullopt)) {
    args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"LLAMA_API_KEY=" + *key};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, server_dir.c_str());

  const auto start = Clock::now();
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return -1;
  sorvel::platform::HttpClient client;
  double took = -1;
  while (seconds_since(start) < 120 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    auto reply = client.fetch({.url = "http://localhost/health", .unix_socket = socket.string()});
    if (reply && reply->head.status == 200) {
      took = seconds_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::unlink(socket.c_str());
  return took;
}

// Ours: LocalServer::spawn and wait_healthy, as the bring-up does them.
double ours_spawn_to_healthy(const fs::path& server_dir, const fs::path& model, const fs::path& log) {
  const auto start = Clock::now();
  auto server = sorvel::llm::LocalServer::spawn(server_dir, model, std::nullopt, log);
  if (!server || !sorvel::llm::wait_healthy(*server)) return -1;
  const double took = seconds_since(start);
  sorvel::llm::LocalServer::drop(std::move(*server));
  return took;
}

// Spawn to the first healthy answer, ours beside the bare start, taken in turns so that both
// meet the machine in the same state; medians and their difference.
void BM_ServerSpawnToHealthy(benchmark::State& state) {
  const fs::path server_dir = SORVEL_BENCH_SERVER_DIR;
  const fs::path model = SORVEL_BENCH_TINY_MODEL;
  if (!fs::exists(server_dir / "llama-server") || !fs::exists(model)) {
    state.SkipWithError("llama-server or the tiny model is missing: run scripts/setup-llama.sh");
    return;
  }
  sorvel::testing::TempDir dir;
  dir.use_as_xdg_home();
  for (auto _ : state) {
    std::vector<double> ours, bare, paired;
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i) {
      // Each goes first in every other turn, so that neither always meets a machine the
      // other has just warmed.
      double b = 0, o = 0;
      if (i % 2 == 0) {
        b = bare_spawn_to_healthy(server_dir, model, dir / "bare.log");
        o = ours_spawn_to_healthy(server_dir, model, dir / "server.log");
      } else {
        o = ours_spawn_to_healthy(server_dir, model, dir / "server.log");
        b = bare_spawn_to_healthy(server_dir, model, dir / "bare.log");
      }
      if (b < 0 || o < 0) {
        state.SkipWithError("the server never answered its health check");
        return;
      }
      bare.push_back(b);
      ours.push_back(o);
      paired.push_back(o - b);
    }
    const double o = median(ours), b = median(bare);
    state.SetIterationTime(o);
    state.counters["ours_median_ms"] = o * 1e3;
    state.counters["bare_median_ms"] = b * 1e3;
    state.counters["difference_ms"] = (o - b) * 1e3;
    // The median of each turn's difference: less shaken by a slow moment of the machine.
    state.counters["paired_difference_ms"] = median(paired) * 1e3;
  }
}
BENCHMARK(BM_ServerSpawnToHealthy)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Sha256FileAgainstSha256sum(benchmark::State& state) {
  sorvel::testing::TempDir dir;
  const fs::path file = dir / "one-gib";
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    FILE* out = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < 1024; ++i) {
      block[0] = static_cast<char>(i);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
  }
  const std::string tool = "sha256sum '" + file.string() + "' > /dev/null";
  for (auto _ : state) {
    auto start = Clock::now();
    auto digest = sorvel::llm::sha256_file(file);
    const double ours = seconds_since(start);
    benchmark::DoNotOptimize(digest);
    start = Clock::now();
    if (std::system(tool.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    const double theirs = seconds_since(start);
    state.SetIterationTime(ours);
    state.counters["ours_s"] = ours;
    state.counters["sha256sum_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
  }
}
BENCHMARK(BM_Sha256FileAgainstSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

struct Timing {
  double first_piece = 0;  // seconds from the request to the first text piece
  double end = 0;          // seconds from the request to the end of the answer
};

// Seconds since midnight of a "--trace-time" stamp ("09:01:24.259335 …").
std::optional<double> trace_stamp(std::string_view line) {
  if (line.size() < 15 || line[2] != ':' || line[5] != ':' || line[8] != '.') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return std::stod(std::string(line.substr(at, n))); };
  return num(0, 2) * 3600 + num(3, 2) * 60 + num(6, 9);
}

// The same request sent by curl, timed on curl's own clock (its trace), so that the start of
// the curl program itself is not counted: from the first line of its trace to the data that
// holds the first text piece, and its own "time_total" for the end.
std::optional<Timing> curl_once(const sorvel::Endpoint& endpoint, const std::string& body,
                                const fs::path& trace) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  sorvel::platform::SpawnSpec spec;
  spec.program = "/usr/bin/curl";
  spec.args = {"-sN", "--unix-socket", endpoint.unix_socket, "-X", "POST",
               endpoint.base_url + "/chat/completions",
               "-H", "authorization: Bearer " + endpoint.api_key,
               "-H", "content-type: application/json", "--data-binary", body,
               "--trace-ascii", trace.string(), "--trace-time", "-o", "/dev/null",
               "-w", "%{time_total}"};
  spec.output_fd = out[1];
  auto child = sorvel::platform::ChildProcess::spawn(spec);
  ::close(out[1]);
  if (!child) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string total;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) total.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  child->stop();

  const std::string text = sorvel::testing::read_file(trace);
  // Each "<= Recv data" line is followed by its bytes, 64 a line after an offset and ": ".
  double start = -1, first = -1;  // -1: not seen yet
  double block_time = -1;         // of the "Recv data" block being read, -1 outside one
  std::string block;
  for (std::size_t at = 0, nl; first < 0 && (nl = text.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    std::string_view line(text.data() + at, nl - at);
    auto stamp = trace_stamp(line);
    if (!stamp) {
      auto colon = line.find(": ");
      if (block_time >= 0 && colon != std::string_view::npos) block += line.substr(colon + 2);
      continue;
    }
    if (block_time >= 0 && block.find(R"("delta":{"content":")") != std::string::npos) {
      first = block_time;
    }
    block.clear();
    block_time = line.find("<= Recv data") != std::string_view::npos ? *stamp : -1;
    if (start < 0) start = *stamp;
  }
  if (start < 0 || first < 0 || total.empty()) return std::nullopt;
  return Timing{first - start, std::stod(total)};
}

void BM_CompleteAgainstCurl(benchmark::State& state) {
  const fs::path server_dir = SORVEL_BENCH_SERVER_DIR;
  const fs::path model = SORVEL_BENCH_TINY_MODEL;
  if (!fs::exists(server_dir / "llama-server") || !fs::exists(model) || !fs::exists("/usr/bin/curl")) {
    state.SkipWithError("llama-server, the tiny model or curl is missing");
    return;
  }
  sorvel::testing::TempDir dir;
  dir.use_as_xdg_home();
  auto server = sorvel::llm::LocalServer::spawn(server_dir, model, std::nullopt, dir / "server.log");
  if (!server || !sorvel::llm::wait_healthy(*server)) {
    state.SkipWithError("the server did not start");
    return;
  }
  sorvel::llm::Engine engine;
  const sorvel::Endpoint endpoint = server->endpoint();
  engine.hand_over(std::move(*server), false);
  sorvel::platform::Runtime runtime;
  const sorvel::settings::Settings settings;
  const std::vector<sorvel::Message> messages = {
      {"user",
       "Écris les nombres de un à trente en toutes lettres, séparés par des virgules, sans rien "
       "d'autre."}};
  const std::string body = sorvel::llm::build_chat_body(false, messages, 0.0f, 48, true);
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> ours_first, ours_end, curl_first, curl_end;
    for (int i = 0; i < rounds + 1; ++i) {
      // Taken in turns, so that both meet the server in the same state; the first round of
      // each only warms up.
      std::optional<double> first;
      const auto start = Clock::now();
      auto answer = engine.complete(runtime, settings, false, messages, 0.0f, 48,
                                    [&](const sorvel::llm::RunEvent& e) {
                                      if (!first && std::holds_alternative<sorvel::llm::RunEvent::Delta>(e.value)) {
                                        first = seconds_since(start);
                                      }
                                    });
      const double end = seconds_since(start);
      auto theirs = curl_once(endpoint, body, dir / "curl-trace.txt");
      if (!answer || !first || !theirs) {
        state.SkipWithError("a completion failed");
        return;
      }
      if (i == 0) continue;
      ours_first.push_back(*first);
      ours_end.push_back(end);
      curl_first.push_back(theirs->first_piece);
      curl_end.push_back(theirs->end);
    }
    state.SetIterationTime(median(ours_end));
    state.counters["ours_first_ms"] = median(ours_first) * 1e3;
    state.counters["curl_first_ms"] = median(curl_first) * 1e3;
    state.counters["first_ratio"] = median(ours_first) / median(curl_first);
    state.counters["ours_end_ms"] = median(ours_end) * 1e3;
    state.counters["curl_end_ms"] = median(curl_end) * 1e3;
    state.counters["end_ratio"] = median(ours_end) / median(curl_end);
  }
  engine.stop();
  runtime.shutdown();
}
BENCHMARK(BM_CompleteAgainstCurl)->Arg(25)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// About 1 MB of events as the local server streams them, French text with accents, cut into
// the 16 KiB pieces a socket typically delivers.
std::string recorded_stream() {
  const char* words[] = {" Bonjour", ",", " voici", " le", " texte", " corrigé", " :", " l'été",
                         " dernier", " nous", " avons", " reçu", " vos", " données", "."};
  std::string out;
  for (std::size_t i = 0; out.size() < (1u << 20); ++i) {
    out += R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":")";
    out += words[i % std::size(words)];
    out += R"("}}],"created":1797409961,"id":"chatcmpl-ebJuodjScByuNoeFnDWwOrFg9bfpT2g8",)"
           R"("model":"tiny-gemma4.gguf","system_fingerprint":"b1-80fb11a",)"
           R"("object":"chat.completion.chunk"})"
           "\n\n";
  }
  return out + "data: [DONE]\n\n";
}

void BM_StreamReaderThroughput(benchmark::State& state) {
  const std::string stream = recorded_stream();
  constexpr std::size_t kPiece = 16 * 1024;
  std::size_t pieces = 0;
  for (auto _ : state) {
    sorvel::llm::StreamReader reader([&](std::string_view) { ++pieces; });
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
      reader.feed(std::string_view(stream).substr(at, kPiece));
    }
    if (reader.state() != sorvel::llm::StreamReader::State::Done) {
      state.SkipWithError("the stream did not end with [DONE]");
      return;
    }
  }
  benchmark::DoNotOptimize(pieces);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
}
BENCHMARK(BM_StreamReaderThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
