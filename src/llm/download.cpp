#include "llm/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "llm/model_host.hpp"

namespace sorvel::llm {
namespace fs = std::filesystem;

const ModelFile MAIN_MODEL{
    .label = "Gemma 4 E2B",
    .file = "gemma-4-E2B_q4_0-it.gguf",
    .url = std::string(build::kModelHost) +
           "/google/gemma-4-E2B-it-qat-q4_0-gguf/resolve/main/gemma-4-E2B_q4_0-it.gguf",
    .sha256 = "fa401b55b07ee70a54c6dae3903c783a6e65064312529ea57175cb5f8dec6634",
    .size = 3'349'516'256ULL,
};

const ModelFile AUDIO_PROJECTOR{
    .label = "Gemma 4 E2B audio",
    .file = "mmproj-gemma-4-E2B-it-Q8_0.gguf",
    .url = std::string(build::kModelHost) +
           "/ggml-org/gemma-4-E2B-it-GGUF/resolve/6938c58e698502037401a5f19f6905f2fb2f7dee/"
           "mmproj-gemma-4-E2B-it-Q8_0.gguf",
    .sha256 = "9406f99c16d68cda4f1f0552192dcc99021ea1fc6d2fd50b1dc3ccf30d04b292",
    .size = 557'368'064ULL,
};

namespace {

fs::path models_dir() { return paths::data_dir() / "models"; }

// The partial file, opened on the first byte so that an answer without a body leaves an
// earlier partial file as it was.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status open(bool append) {
    const int mode = append ? O_APPEND : O_TRUNC;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0600);
    if (fd_ < 0) return fail(files::errno_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(files::errno_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status flush_and_close() {
    if (::fsync(fd_) != 0) return fail(files::errno_text(errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(files::errno_text(errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Whether "content-range: bytes <from>-…" names `from` as its first byte.
bool range_starts_at(const std::optional<std::string>& content_range, std::uint64_t from) {
  if (!content_range) return false;
  std::string_view v(*content_range);
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return false;
  v.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
  return ec == std::errc() && ptr != v.data() + v.size() && *ptr == '-' && first == from;
}

// The body length that the head announces, when it announces a readable one.
std::optional<std::uint64_t> content_length(const platform::HttpHead& head) {
  auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || ptr != value->data() + value->size()) return std::nullopt;
  return length;
}

// A partial file that cannot be the published one is deleted: the next attempt starts over.
Status corrupted(const fs::path& part) {
  ::unlink(part.c_str());
  return fail("Le fichier téléchargé est corrompu, recommence.");
}

std::uint64_t existing_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

fs::path model_path() { return models_dir() / MAIN_MODEL.file; }
fs::path audio_projector_path() { return models_dir() / "audio" / AUDIO_PROJECTOR.file; }

fs::path part_path(const fs::path& path) {
  fs::path out = path;
  out += ".part";
  return out;
}

Result<std::string> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(files::errno_text(errno));
  platform::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(files::errno_text(e));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return platform::to_hex(sha.finish());
}

void remove_other_models(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry == keep) continue;
    const std::string name = entry.filename().string();
    if (name.empty() || name == "..") continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "gguf") continue;
    // Deleted as a file only: a folder named "*.gguf" stays.
    ::unlink(entry.c_str());
  }
}

namespace {

// The transfer, check and install of one file, by the only caller doing so for that file.
Status download_alone(const ModelFile& model, const fs::path& folder,
                      const DownloadProgress& progress, std::stop_token stop) {
  const fs::path destination = folder / model.file;
  const fs::path part = part_path(destination);
  std::uint64_t count = existing_length(part);

  if (count < model.size) {
    platform::HttpRequest request;
    request.url = model.url;
    request.headers.push_back({"range", fmt::format("bytes={}-", count)});
    request.stop = stop;

    PartFile file(part);
    bool append = true;
    std::optional<int> refused;
    std::optional<std::string> io_error;
    // The file has a known size: a server that sends more (or announces more) is not sending
    // that file, and nothing past it is written.
    std::uint64_t limit = model.size;
    bool oversized = false;

    platform::HttpClient client;
    auto sent = client.send(
        request,
        [&](const platform::HttpHead& head) {
          if (head.status < 200 || head.status > 299) {
            refused = head.status;
            return false;
          }
          // Only a range that starts where the partial file ends continues it; anything else is
          // taken as the whole file.
          append = head.status == 206 && range_starts_at(head.header("content-range"), count);
          if (!append) count = 0;
          if (auto announced = content_length(head); announced && *announced < limit - count) {
            limit = count + *announced;
          } else if (announced) {
            oversized = *announced > limit - count;
            return !oversized;
          }
          return true;
        },
        [&](std::string_view piece) {
          if (piece.size() > limit - count) {
            oversized = true;
            return false;
          }
          if (!file.is_open()) {
            if (auto s = file.open(append); !s) {
              io_error = s.error();
              return false;
            }
          }
          if (auto s = file.write(piece); !s) {
            io_error = s.error();
            return false;
          }
          count += piece.size();
          if (progress) progress(count);
          return true;
        });
    if (io_error) return fail(*io_error);
    if (oversized) return corrupted(part);
    if (refused) {
      return fail(fmt::format("Téléchargement refusé : {}", platform::status_text(*refused)));
    }
    if (!sent) {
      if (!sent.error().detail.empty()) diag::line("Téléchargement : {}", sent.error().detail);
      if (!sent.error().head_received) {
        return fail(fmt::format("Téléchargement impossible : {}", sent.error().text));
      }
      return fail(fmt::format("Téléchargement interrompu : {}", sent.error().text));
    }
    if (!file.is_open()) {
      // An answer without a single byte cannot complete the file; the partial file is kept
      // for the next attempt rather than judged (and deleted) by its digest.
      return fail("Téléchargement interrompu : le serveur n'a envoyé aucune donnée");
    }
    if (auto s = file.flush_and_close(); !s) return s;
  }

  // A partial file longer than the model is judged (and deleted) by its digest below; the
  // progress never shows more than the model's size.
  if (progress) progress(std::min(count, model.size));
  auto digest = sha256_file(part);
  if (!digest) return fail(digest.error());
  if (*digest != model.sha256) return corrupted(part);
  std::error_code ec;
  fs::rename(part, destination, ec);
  if (ec) return fail(ec.message());
  remove_other_models(folder, destination);
  return {};
}

// One download of a given file runs at a time in the process: the start of the engine and the
// dictation module may both want the projector, and two transfers into one partial file spoil
// each other. A caller that comes while it runs follows its progress and takes its outcome.
struct Flight {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::uint64_t count = 0;
  std::uint64_t reports = 0;  // how many counts were reported so far
  std::optional<Status> outcome;

  void report(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex);
      count = bytes;
      ++reports;
    }
    changed.notify_all();
  }
  void finish(Status result) {
    {
      std::lock_guard lock(mutex);
      outcome = std::move(result);
    }
    changed.notify_all();
  }
  // The follower shows the last count before it takes the outcome, so that it ends where the
  // download ended (100 %, then "ready") however late it wakes.
  Status follow(const DownloadProgress& progress, std::stop_token stop) {
    std::unique_lock lock(mutex);
    std::uint64_t seen = 0;
    for (;;) {
      changed.wait(lock, stop, [&] { return outcome.has_value() || reports != seen; });
      if (stop.stop_requested() && !outcome) return fail("Téléchargement interrompu : requête annulée");
      if (reports == seen) return *outcome;
      seen = reports;
      const std::uint64_t bytes = count;
      lock.unlock();
      if (progress) progress(bytes);
      lock.lock();
    }
  }
};

std::mutex flights_mutex;
std::map<fs::path, std::shared_ptr<Flight>> flights;  // by destination, under `flights_mutex`

}  // namespace

Status download_model(const ModelFile& model, const fs::path& folder,
                      const DownloadProgress& progress, std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  fs::path key = fs::weakly_canonical(folder / model.file, ec);
  if (ec) key = fs::absolute(folder / model.file).lexically_normal();

  std::shared_ptr<Flight> flight;
  bool leads = false;
  {
    std::lock_guard lock(flights_mutex);
    auto [it, first] = flights.try_emplace(key);
    if (first) it->second = std::make_shared<Flight>();
    flight = it->second;
    leads = first;
  }
  if (!leads) return flight->follow(progress, stop);

  Status outcome = download_alone(
      model, folder,
      [&](std::uint64_t bytes) {
        flight->report(bytes);
        if (progress) progress(bytes);
      },
      stop);
  {
    std::lock_guard lock(flights_mutex);
    flights.erase(key);
  }
  flight->finish(outcome);
  return outcome;
}

}  // namespace sorvel::llm
