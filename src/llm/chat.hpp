#pragma once
// Chat completions, the same protocol for the local server and the cloud service: the request
// body, the incremental reader of a streamed reply ("data:" lines ending with "[DONE]"), one
// streamed request with its error mapping, and the single non-streamed request of the warm-up
// and the speed measurement.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/endpoint.hpp"
#include "base/json.hpp"
#include "base/message.hpp"
#include "base/result.hpp"

namespace sorvel::llm {

struct ChatError {
  enum class Kind {
    Unavailable,  // the engine could not be reached or is not ready
    Failed,       // it refused the request, or the reply broke off
  };
  Kind kind = Kind::Failed;
  std::string text;  // French, for the user
  // Set by `Engine::complete`: some answer text had arrived before the failure.
  bool streamed = false;
  // The HTTP status of a refusal; 0 for any other failure.
  int status = 0;

  bool operator==(const ChatError&) const = default;
};

// The request body: compact, every object's members in ascending order of their keys. The
// cloud gets "reasoning_effort": "none", the local server "chat_template_kwargs" without
// thinking.
std::string build_chat_body(bool cloud, const std::vector<Message>& messages, float temperature,
                            std::uint32_t max_tokens, bool stream);

// The text piece of one streamed event's payload: "choices"[0]."delta"."content" when it is a
// non-empty string; nothing otherwise (an unreadable payload included).
std::optional<std::string> delta_content(std::string_view payload);

// Cuts a streamed reply into lines as its bytes arrive and hands each text piece on as soon as
// its line is complete. Holds at most one unfinished line, up to `max_line` bytes.
class StreamReader {
 public:
  enum class State { Reading, Done, Failed };
  using OnDelta = std::function<void(std::string_view)>;

  static constexpr std::size_t kMaxLine = 1 << 20;

  explicit StreamReader(OnDelta on_delta, std::size_t max_line = kMaxLine);

  // Takes the next bytes of the body. Once the state is no longer Reading, further bytes are
  // ignored.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // Why the stream failed (an error event's message, or a line past the bound).
  const std::string& error() const { return error_; }

 private:
  void handle_line(std::string_view line);
  void fail_line_too_long();

  OnDelta on_delta_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line feed
  State state_ = State::Reading;
  std::string error_;
};

// How long a request may go without a byte before it fails. The local server works on one
// request at a time and holds the others back without a byte until their turn, so its
// requests may wait as long as a whole answer takes on a slow machine.
inline constexpr std::chrono::seconds kLocalStall{std::chrono::minutes(15)};
inline constexpr std::chrono::seconds kCloudStall{120};

// How many bytes a streamed answer of at most `max_tokens` tokens may take: a generous bound
// (each token's event is a few hundred bytes), past which the answer is cut with "Réponse
// trop longue : arrêtée.".
std::size_t stream_byte_bound(std::uint32_t max_tokens);

// One streamed completion. `on_delta` receives each non-empty piece in order, as soon as its
// line is complete.
[[nodiscard]] std::expected<void, ChatError> stream_chat(const Endpoint& endpoint,
                                           const std::vector<Message>& messages,
                                           float temperature, std::uint32_t max_tokens,
                                           const std::function<void(std::string_view)>& on_delta,
                                           std::stop_token stop = {});

// The same with a body built by the caller (a transcription's) for at most `max_tokens`
// tokens, and a limit for the whole exchange (0: none).
std::expected<void, ChatError> stream_completion(
    const Endpoint& endpoint, std::string body, std::uint32_t max_tokens,
    const std::function<void(std::string_view)>& on_delta, std::stop_token stop = {},
    std::chrono::milliseconds total_timeout = std::chrono::milliseconds(0));

// The single non-streamed request (warm-up and speed measurement): the whole reply body,
// whatever its status, or with `head_only` nothing once the reply's head has arrived. The error
// is the HTTP client's description.
[[nodiscard]] Result<std::string> post_chat_once(const Endpoint& endpoint, const std::vector<Message>& messages,
                                   float temperature, std::uint32_t max_tokens, bool head_only,
                                   std::stop_token stop = {});

}  // namespace sorvel::llm
