// A model download against a server of ours on the loopback that answers with the input.
// Input: the partial file's length (first byte, past the model's size too), what is left
// before (second byte: bit 0 the partial file's last byte is wrong, bit 1 an older model file
// lies beside), then the answer: its head lines up to an empty line (the status line first;
// a line naming a redirect is left out, the server takes one connection), then its body, which
// may start with "@<from>-<to>\n" for the model's own bytes in that range.
// Whatever the answer: the installed file exists only after a download that succeeded, and
// then holds the model's bytes; an older model file goes only then; the partial file never
// grows past the model's size; a request asks for the bytes after the partial file and none
// is sent for a partial file as long as the model; the progress never passes the model's size.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "llm/download.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 64;

const std::string& model_bytes() {
  static const std::string bytes = [] {
    std::string b;
    for (std::size_t i = 0; i < kSize; ++i) b += static_cast<char>('a' + i % 26);
    return b;
  }();
  return bytes;
}

// Listens once for the whole run on a port the system chose.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    fuzz::check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                "le serveur écoute");
    port = ntohs(address.sin_port);
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The answer's bytes as sent: head lines ended by CR LF, then the body.
std::string answer_of(std::string_view spec) {
  std::string_view head = spec, body;
  if (auto end = spec.find("\n\n"); end != std::string_view::npos) {
    head = spec.substr(0, end);
    body = spec.substr(end + 2);
  }
  std::string out;
  while (!head.empty()) {
    auto [line, rest] = fuzz::split_at(head, '\n');
    if (lower(line).find("location") == std::string::npos) out += std::string(line) + "\r\n";
    head = rest;
  }
  out += "\r\n";
  if (body.starts_with('@')) {
    std::size_t from = 0, to = 0;
    const char* p = body.data() + 1;
    const char* end = body.data() + body.size();
    auto a = std::from_chars(p, end, from);
    if (a.ec == std::errc() && a.ptr < end && *a.ptr == '-') {
      auto b = std::from_chars(a.ptr + 1, end, to);
      if (b.ec == std::errc() && b.ptr < end && *b.ptr == '\n' && from <= to) {
        out += model_bytes().substr(std::min(from, kSize), std::min(to, kSize) - std::min(from, kSize));
        body = std::string_view(b.ptr + 1, end);
      }
    }
  }
  out += body;
  return out;
}

// One connection at most: reads the request's head, sends the answer, closes. `wake` ends the
// wait when no request comes.
struct Server {
  std::optional<std::string> request;
  std::thread thread;
  int wake = ::eventfd(0, EFD_CLOEXEC);

  Server(int listener, std::string answer) {
    thread = std::thread([this, listener, answer = std::move(answer)] {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN) == 0) return;
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::string got;
      char buffer[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      request = got;
      for (std::string_view rest = answer; !rest.empty();) {
        const ssize_t n = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(peer, SHUT_WR);
      while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(peer);
    });
  }
  // The request's head, once the server is done; nothing when no request came.
  std::optional<std::string> finish() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      thread.join();
      ::close(wake);
    }
    return request;
  }
  ~Server() { (void)finish(); }
};

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto bytes = files::read(path);
  fuzz::check(bytes.has_value(), "fichier lisible");
  return *bytes;
}

}  // namespace

SORVEL_FUZZ_TARGET {
  if (size < 2) return 0;
  static Listener listener;
  const std::size_t partial = data[0] % 80;
  const bool wrong = data[1] & 1, older = data[1] & 2;
  const fs::path& folder = fuzz::scratch_folder();
  llm::ModelFile model{"modèle", "modele.gguf", "http://127.0.0.1:" + std::to_string(listener.port) + "/modele.gguf", "", kSize};
  {
    platform::Sha256 sha;
    sha.update(model_bytes());
    model.sha256 = platform::to_hex(sha.finish());
  }
  const fs::path destination = folder / model.file, part = llm::part_path(destination), old = folder / "ancien.gguf";
  if (partial > 0) {
    std::string before = partial <= kSize ? model_bytes().substr(0, partial) : model_bytes() + std::string(partial - kSize, 'x');
    if (wrong) before.back() = static_cast<char>(before.back() ^ 0x20);
    fuzz::check(files::write_atomic(part, before, 0600).has_value(), "fichier partiel écrit");
  }
  if (older) fuzz::check(files::write_atomic(old, "ancien", 0600).has_value(), "ancien modèle écrit");

  std::vector<std::uint64_t> progress;
  Server server(listener.fd, answer_of(fuzz::as_text(data + 2, size - 2)));
  const Status done = llm::download_model(model, folder, [&](std::uint64_t bytes) { progress.push_back(bytes); });
  const std::optional<std::string> request = server.finish();

  const auto installed = read_file(destination);
  fuzz::check(installed.has_value() == done.has_value(), "le modèle n'est installé qu'après un téléchargement réussi");
  if (installed) fuzz::check(*installed == model_bytes(), "le modèle installé a les bons octets");
  if (older) fuzz::check(fs::exists(old) != done.has_value(), "l'ancien modèle part avec l'installation seulement");
  if (const auto left = read_file(part)) {
    fuzz::check(!done, "le fichier partiel devient le modèle");
    fuzz::check(left->size() <= std::max(partial, kSize), "le fichier partiel ne dépasse pas le modèle");
  }
  if (partial < kSize) {
    fuzz::check(request.has_value(), "une requête part");
    fuzz::check(lower(*request).find("\r\nrange: bytes=" + std::to_string(partial) + "-\r\n") != std::string::npos,
                "la requête demande la suite du fichier partiel");
  } else {
    fuzz::check(!request.has_value(), "aucune requête pour un fichier partiel complet");
  }
  for (std::uint64_t bytes : progress) fuzz::check(bytes <= kSize, "la progression ne dépasse pas le modèle");
  return 0;
}
