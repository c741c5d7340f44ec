#pragma once
// A file server over loopback for download and HTTP client tests. Each path is scripted: it
// honours or ignores "range", answers an error status, redirects, cuts its body, stalls, or
// sends a range that starts elsewhere than asked. Every answer body is sent in chunks as it
// goes, so the client sees it arrive piece by piece. Every request is recorded.

#include "fakes/loopback_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::fakes {

struct FileRoute {
  std::string body;           // the file's bytes (or the error page)
  bool honour_range = true;   // false: every answer is 200 with the whole file
  int status = 0;             // non-zero: answer this status with `body`, ignoring any range
  std::size_t cut_after = std::string::npos;  // break the connection after this many bytes
  bool stall = false;         // send the head, then nothing until the server stops
  bool empty = false;         // a success answer without a single byte of body
  std::optional<std::uint64_t> range_from;  // 206 whose range starts here, whatever was asked
  std::string redirect_to;    // non-empty: 302 to this path
  std::chrono::milliseconds pace{0};  // pause before each chunk (a slow download)
  bool announce_length = false;  // a "content-length" head in place of a chunked body
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> authorization;
};

class FileServer : public LoopbackServer {
 public:
  FileServer();
  ~FileServer();

  void route(const std::string& path, FileRoute route);
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  void answer(const httplib::Request& req, httplib::Response& res);

  std::map<std::string, FileRoute> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace sorvel::fakes
