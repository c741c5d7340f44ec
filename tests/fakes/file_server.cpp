/*
 * Serves scripted paths over loopback so that download clients see ranges, error statuses,
 * redirects, cuts, stalls and paced chunks as a real server would send them. The constructor sends
 * every GET to `answer`, which records the request, copies the path's route under the mutex and
 * then works unlocked. It picks the status and the first byte to send, then hands the body to a
 * content provider that the library calls as it sends. `route` and `requests` share the mutex with
 * `answer`, so a test can script and inspect the server while it serves.
 */
#include "fakes/file_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace sorvel::fakes {
namespace {

// Most bytes handed to the sink in one call, so a large body reaches the client in several pieces.
constexpr std::size_t kChunk = 16 * 1024;

// The first byte asked for by "bytes=<first>-[last]"; nothing for any other form.
std::optional<std::uint64_t> range_start(const std::string& header) {
  constexpr std::string_view kUnit = "bytes=";
  std::string_view v(header);
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  // "bytes=100-" and "bytes=100-199" both give 100; "bytes=-500" fails here (no leading number)
  // and "bytes=100" fails below (no dash), so both give nothing.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
  if (ec != std::errc() || ptr == v.data() + v.size() || *ptr != '-') return std::nullopt;
  return first;
}

}  // namespace

FileServer::FileServer() {
  // One catch-all handler, registered before `start`, so an unknown path still reaches `answer`
  // and gets the 404 below.
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  start("file server");
}

FileServer::~FileServer() { stop(); }

void FileServer::route(const std::string& path, FileRoute route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string FileServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::vector<RecordedRequest> FileServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FileServer::answer(const httplib::Request& req, httplib::Response& res) {
  FileRoute route;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before the route lookup, so a path that has no route is counted too.
    RecordedRequest r{req.method, req.path, std::nullopt, std::nullopt};
    if (req.has_header("Range")) r.range = req.get_header_value("Range");
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    requests_.push_back(std::move(r));
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      route.status = 404;
      route.body = "absent";
    } else {
      // A copy, so the rest of the handler runs without the lock, and the later `route` call
      // cannot change an answer that is already being sent.
      route = it->second;
    }
  }

  if (!route.redirect_to.empty()) {
    res.status = 302;
    res.set_header("Location", url(route.redirect_to));
    // A redirect sends no body; with a zero status nothing below replaces the 302, but a non-zero
    // scripted status does.
    route.body.clear();
  }

  // What to send: the whole body, or the part from the asked (or scripted) first byte.
  std::uint64_t from = 0;
  if (route.status != 0) {
    res.status = route.status;
  } else if (route.redirect_to.empty()) {
    res.status = 200;
    std::optional<std::uint64_t> asked;
    if (req.has_header("Range")) asked = range_start(req.get_header_value("Range"));
    // A scripted start wins over the header's. Example: a body of 10 bytes and an asked start of 4
    // gives 206, "bytes 4-9/10" and the last six bytes; a start of 10 or more gives 200 with the
    // whole body.
    if (route.range_from) asked = route.range_from;
    if (route.honour_range && asked && *asked < route.body.size()) {
      from = *asked;
      res.status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, route.body.size() - 1, route.body.size()));
    }
  }
  // Shared, because the provider runs after this handler returns and must keep the bytes alive
  // until the last piece is sent.
  auto data = std::make_shared<std::string>(route.empty ? std::string() : route.body.substr(from));
  // Copied out of `route` because it is a local; the chunked lambda is called later.
  const std::size_t cut = route.cut_after;
  const bool stall = route.stall;
  const auto pace = route.pace;

  // A chunked answer: the library leaves it as it is (it would apply the range itself to any
  // other kind), and the body goes out piece by piece.
  if (route.announce_length) {
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(data->data() + offset, std::min(length, kChunk));
                             });
    return;
  }
  res.set_chunked_content_provider(
      "application/octet-stream",
      [this, data, cut, stall, pace, sent = std::size_t{0}](std::size_t,
                                                            httplib::DataSink& sink) mutable {
        if (stall) {
          std::unique_lock lock(mutex_);
          // Held until `stop` sets `stopping_` and notifies; returning false then drops the
          // connection.
          cv_.wait(lock, [&] { return stopping_; });
          return false;
        }
        if (pace.count() > 0) {
          std::unique_lock lock(mutex_);
          // Returns early, aborting the send, if the server stops during the pause.
          if (cv_.wait_for(lock, pace, [&] { return stopping_; })) return false;
        }
        if (sent >= data->size()) {
          sink.done();
          return true;
        }
        std::size_t n = std::min(kChunk, data->size() - sent);
        if (cut != std::string::npos) {
          if (sent >= cut) return false;  // closes the connection mid-body
          // `cut` counts bytes after the range start. With a cut of 20000: 16384 bytes are sent,
          // then 3616, then the connection closes.
          n = std::min(n, cut - sent);
        }
        if (!sink.write(data->data() + sent, n)) return false;
        sent += n;
        return true;
      });
}

}  // namespace sorvel::fakes
