// A stand-in for the local model server, with the same command line and HTTP protocol, for the
// failures the real one cannot be made to show. It is scripted by "fake-llama.json" in its
// working folder and records, in that folder, its argv, environment and working folder
// ("fake-llama-record.json") and every request ("fake-llama-requests.jsonl").
//
// Script (every member optional):
//   {"exit_at_start": 3,                        exit at once with this code
//    "bind": false,                             never listen
//    "health": {"unready_ms": 500, "status": 200},   503 for that long, then this status
//    "replies": [{"status": 200,                chat answers, in order; the last repeats
//                 "chunks": ["data: {...}\n\n"],   streamed pieces, sent one by one
//                 "body": "{...}",              or one whole body
//                 "cut": true,                  break the connection after the pieces
//                 "stall": true,                send the head, then nothing
//                 "hold": true,                 send nothing at all, not even the head
//                 "pause_ms": 500}]}            wait that long before the first piece

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;

json read_script() {
  std::ifstream in("fake-llama.json");
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

void record_start(int argc, char** argv) {
  json record;
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = ::getpid();
  record["env"] = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) record["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Servers started together share the folder: each writes its own first, the last one's
  // record stays.
  const std::string part = "fake-llama-record.json." + std::to_string(::getpid());
  std::ofstream(part) << record.dump();
  std::filesystem::rename(part, "fake-llama-record.json");
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

std::string default_stream() {
  std::string out;
  for (const char* piece : {"Bon", "jour"}) {
    json event = {{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}};
    out += "data: " + event.dump() + "\n\n";
  }
  return out + "data: [DONE]\n\n";
}

// The server's own way of listening: a "--host" ending in ".sock" is a UNIX socket, made with
// the process's umask as the real server does. This version of the HTTP library binds only
// network sockets, so the listening socket is handed to it ready.
class SocketServer : public httplib::Server {
 public:
  bool listen_on(const std::string& host, int port) {
    if (!host.ends_with(".sock")) return listen(host, port);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (host.size() >= sizeof addr.sun_path) return false;
    host.copy(addr.sun_path, host.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
      return false;
    }
    svr_sock_ = fd;
    return listen_after_bind();
  }
};

}  // namespace

int main(int argc, char** argv) {
  record_start(argc, argv);
  std::cout << "fake-llama: sortie standard" << std::endl;
  std::cerr << "fake-llama: sortie d'erreur" << std::endl;
  json script = read_script();
  if (!script.is_object()) script = json::object();
  if (script.contains("exit_at_start")) return script["exit_at_start"].get<int>();
  if (!script.value("bind", true)) {
    for (;;) ::pause();
  }

  const std::string host = option(argc, argv, "--host", "127.0.0.1");
  const int port = std::stoi(option(argc, argv, "--port", "8080"));
  const char* key_env = std::getenv("LLAMA_API_KEY");
  const std::string key = key_env != nullptr ? key_env : "";
  const auto started = std::chrono::steady_clock::now();
  const json health = script.value("health", json::object());
  const json replies = script.value("replies", json::array());
  std::mutex mutex;
  std::size_t next_reply = 0;

  SocketServer server;
  auto log_request = [&](const httplib::Request& req) {
    json r = {{"method", req.method}, {"path", req.path}, {"body", req.body},
              {"authorization", req.get_header_value("Authorization")}};
    std::lock_guard lock(mutex);
    std::ofstream("fake-llama-requests.jsonl", std::ios::app) << r.dump() << "\n";
  };
  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (key.empty() || req.get_header_value("Authorization") == "Bearer " + key) return true;
    res.status = 401;
    res.set_content(
        R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})",
        "application/json");
    return false;
  };

  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited < std::chrono::milliseconds(health.value("unready_ms", 0))) {
      res.status = 503;
      res.set_content(R"({"error":{"message":"Loading model","code":503}})", "application/json");
      return;
    }
    res.status = health.value("status", 200);
    res.set_content(R"({"status":"ok"})", "application/json");
  });

  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (!authorised(req, res)) return;
    json reply = json::object();
    {
      std::lock_guard lock(mutex);
      if (!replies.empty()) {
        reply = replies[std::min(next_reply, replies.size() - 1)];
        ++next_reply;
      }
    }
    if (reply.value("hold", false)) std::this_thread::sleep_for(std::chrono::hours(1));
    res.status = reply.value("status", 200);
    if (reply.contains("body")) {
      res.set_content(reply["body"].get<std::string>(), "application/json");
      return;
    }
    std::vector<std::string> chunks;
    if (reply.contains("chunks")) {
      chunks = reply["chunks"].get<std::vector<std::string>>();
    } else {
      chunks = {default_stream()};
    }
    const bool cut = reply.value("cut", false);
    const bool stall = reply.value("stall", false);
    const auto pause = std::chrono::milliseconds(reply.value("pause_ms", 0));
    res.set_chunked_content_provider(
        "text/event-stream",
        [chunks, cut, stall, pause, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (stall) {
            std::this_thread::sleep_for(std::chrono::hours(1));
            return false;
          }
          if (i == 0) std::this_thread::sleep_for(pause);
          if (i < chunks.size()) {
            const auto& c = chunks[i++];
            return sink.write(c.data(), c.size());
          }
          if (cut) return false;
          sink.done();
          return true;
        });
  });

  if (!server.listen_on(host, port)) {
    std::cerr << "fake-llama: " << host << " indisponible" << std::endl;
    return 1;
  }
  return 0;
}
