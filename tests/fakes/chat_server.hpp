#pragma once
// A scripted chat-completions service over loopback, standing for the cloud service (and, in
// tests of the protocol alone, for any endpoint). Each POST to "/v1/chat/completions" (or to
// the cloud's "/v1/audio/transcriptions") gets
// the next scripted reply (the last one repeats): a stream sent piece by piece, a whole body,
// an error status, a cut or a stall. Every request is recorded.

#include "fakes/loopback_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvel::fakes {

struct ChatReply {
  int status = 200;
  std::vector<std::string> chunks;   // sent one by one, each flushed at once
  std::optional<std::string> body;   // or one whole body (JSON)
  bool cut = false;                  // break the connection after the chunks
  bool stall = false;                // send the head, then nothing until the server stops
  // Hold the stream after this many chunks until `release()`.
  std::optional<std::size_t> pause_after;
  // A pause before each chunk from the `paced_from`th on (the closing one aside), as a model writes.
  std::chrono::milliseconds gap{0};
  std::size_t paced_from = 0;
};

struct ChatRecord {
  std::string path;  // with its query, "?key=value&…"
  std::string body;
  std::string authorization;
  std::string content_type;
};

// "data: {…delta content…}\n\n" for one text piece.
std::string delta_event(std::string_view text);
// The events of these pieces, then "data: [DONE]\n\n", as one chunk each.
std::vector<std::string> stream_of(const std::vector<std::string>& pieces);

class ChatServer : public LoopbackServer {
 public:
  ChatServer();
  ~ChatServer();

  void script(std::vector<ChatReply> replies);
  // Replies of the transcription route alone, so that a dictation's segments and its
  // formatting requests each get their own, whatever their count.
  void script_transcriptions(std::vector<ChatReply> replies);
  void release();  // lets a paused stream go on
  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;
  std::vector<ChatRecord> requests() const;
  // Chunks of streams written so far, and when the last stream had written all of its chunks
  // (ms since 1970, 0 before).
  std::size_t chunks_sent() const;
  double ended_ms() const;

 private:
  struct Script {
    std::vector<ChatReply> replies;
    std::size_t next = 0;
  };
  void answer(const httplib::Request& req, httplib::Response& res, bool transcription);

  bool released_ = false;
  std::size_t chunks_sent_ = 0;
  double ended_ms_ = 0;
  Script chat_, transcriptions_;
  std::vector<ChatRecord> requests_;
};

}  // namespace sorvel::fakes
