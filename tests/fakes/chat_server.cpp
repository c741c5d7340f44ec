/*
 * Serves scripted replies on two POST routes through one handler, answer(). It records each
 * request and takes the route's next reply under the mutex, then sends a whole body or streams
 * chunks through a provider. Streams block on the condition variable: a stall until stopping, a
 * pause until release(), a gap before paced chunks. release() and stopping both wake them.
 */
#include "fakes/chat_server.hpp"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sorvel::fakes {

std::string delta_event(std::string_view text) {
  nlohmann::json event = {
      {"choices", {{{"index", 0}, {"delta", {{"content", std::string(text)}}}}}}};
  return "data: " + event.dump() + "\n\n";
}

std::vector<std::string> stream_of(const std::vector<std::string>& pieces) {
  std::vector<std::string> chunks;
  for (const auto& p : pieces) chunks.push_back(delta_event(p));
  chunks.push_back("data: [DONE]\n\n");
  return chunks;
}

ChatServer::ChatServer() {
  server_.Post("/v1/chat/completions",
               [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, false); });
  server_.Post("/v1/audio/transcriptions",
               [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, true); });
  start("chat server");
}

ChatServer::~ChatServer() { stop(); }

void ChatServer::script(std::vector<ChatReply> replies) {
  std::lock_guard lock(mutex_);
  // Restarts at the first reply and clears released_, so a pause in the new script holds until the
  // next release().
  chat_ = {std::move(replies), 0};
  released_ = false;
}

void ChatServer::script_transcriptions(std::vector<ChatReply> replies) {
  std::lock_guard lock(mutex_);
  transcriptions_ = {std::move(replies), 0};
}

void ChatServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

std::string ChatServer::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port()); }

std::vector<ChatRecord> ChatServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ChatServer::chunks_sent() const {
  std::lock_guard lock(mutex_);
  return chunks_sent_;
}

double ChatServer::ended_ms() const {
  std::lock_guard lock(mutex_);
  return ended_ms_;
}

void ChatServer::answer(const httplib::Request& req, httplib::Response& res, bool transcription) {
  ChatReply reply;
  {
    std::lock_guard lock(mutex_);
    std::string target = req.path;
    for (const auto& [key, value] : req.params) {
      // The first parameter gets "?" and the rest "&": a=1 then b=2 give
      // "/v1/chat/completions?a=1&b=2".
      target += (target == req.path ? "?" : "&") + key + "=" + value;
    }
    requests_.push_back({target, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type")});
    // The transcription route falls back to the chat replies while it has none of its own.
    Script& script = transcription && !transcriptions_.replies.empty() ? transcriptions_ : chat_;
    // The index is clamped so the last reply repeats: with three replies the fifth request gets
    // the third. With none, the default reply stays.
    if (!script.replies.empty()) reply = script.replies[std::min(script.next, script.replies.size() - 1)];
    ++script.next;
  }
  // A default reply streams "Bonjour" then [DONE]. A stall keeps its empty chunk list.
  if (reply.chunks.empty() && !reply.body && !reply.stall) reply.chunks = stream_of({"Bonjour"});
  res.status = reply.status;
  if (reply.body) {
    res.set_content(*reply.body, "application/json");
    return;
  }
  auto data = std::make_shared<ChatReply>(std::move(reply));
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, data, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        auto wait = [&](auto until) {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return stopping_ || until(); });
          return !stopping_;
        };
        if (data->stall) {
          wait([] { return false; });
          return false;
        }
        if (data->pause_after && i == *data->pause_after) {
          if (!wait([this] { return released_; })) return false;
          // Cleared so later calls do not pause again: with pause_after 2, two chunks go out, then
          // the third waits for release().
          data->pause_after.reset();
        }
        if (i < data->chunks.size()) {
          // The closing chunk follows the last piece at once, as a server ends its stream.
          if (data->gap.count() > 0 && i >= data->paced_from && i + 1 < data->chunks.size()) {
            std::unique_lock lock(mutex_);
            // With two pieces, a 50 ms gap and paced_from 0, the waits come before chunks 0 and 1
            // but not before [DONE]. A stop during the wait ends the stream.
            if (cv_.wait_for(lock, data->gap, [&] { return stopping_; })) return false;
          }
          const auto& c = data->chunks[i++];
          if (!sink.write(c.data(), c.size())) return false;
          std::lock_guard lock(mutex_);
          ++chunks_sent_;
          return true;
        }
        // Returning without done() breaks the connection after the last chunk.
        if (data->cut) return false;
        {
          std::lock_guard lock(mutex_);
          // This is wall-clock time, set only when a stream sent all its chunks uncut.
          ended_ms_ = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        }
        sink.done();
        return true;
      });
}

}  // namespace sorvel::fakes
