/*
 * Sends chat completion requests and reads their replies. `build_chat_body` serializes the
 * messages and options, and `chat_request` wraps a body with the endpoint's address, token,
 * socket, stall timeout and stop token. `stream_completion` feeds each piece of a 2xx body to a
 * `StreamReader`. The reader cuts the bytes into lines, keeps only "data:" payloads, decodes each
 * with `read_event`, and hands text on until "[DONE]" or an error event. A non-2xx body is
 * collected for `refusal_text` instead. `post_chat_once` sends a non-streamed body and returns
 * what it read, capped at 1 MiB.
 */
#include "llm/chat.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/http_client.hpp"
#include "base/unicode.hpp"

namespace sorvel::llm {
namespace {

// An error page is read this far and no further; so is a whole (non-streamed) answer.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// 1 MiB: `post_chat_once` keeps at most this much of a reply and stops reading once it is full.
constexpr std::size_t kMaxWholeBody = 1 << 20;
// A streamed event of one token is a few hundred bytes, the last one (its timings and usage)
// a few more.
constexpr std::size_t kStreamBytesPerToken = 2048;
// `stream_byte_bound` adds this slack to the per-token allowance, so 0 tokens still allow 64 KiB,
// and 256 tokens allow 64 KiB + 512 KiB = 589824 bytes.
constexpr std::size_t kStreamSlack = 64 * 1024;

// At most one member is set, because `read_event` returns as soon as it has filled `error`. Both
// stay empty for an unreadable payload or one without text.
struct Event {
  std::optional<std::string> delta;
  std::optional<std::string> error;  // the event carried an error object
};

// Accepts the error either as a bare string or as an object with a string "message". Any other
// shape gives nothing, and `read_event` then writes the cause alone.
std::optional<std::string> error_message(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    if (auto it = error.find("message"); it != error.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// An "error" member that is present and not null wins over any choices. Otherwise each step down
// choices[0].delta.content must have the expected type. An empty content string leaves `delta`
// unset, so a role-only or final event passes no empty piece on.
Event read_event(std::string_view payload) {
  Event event;
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return event;
  const Json& value = *parsed;
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    // The server's own words are English and technical: they follow the French cause, so the
    // user learns what happened and a report still carries them.
    constexpr std::string_view kCause = "Réponse interrompue : le modèle a signalé une erreur";
    auto words = error_message(*it);
    // With {"error":{"message":"x"}} the text is the cause followed by " (x).". Without a readable
    // message, the cause ends with a plain period.
    event.error = words ? fmt::format("{} ({}).", kCause, *words) : fmt::format("{}.", kCause);
    return event;
  }
  auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return event;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return event;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return event;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return event;
  std::string text = content->get<std::string>();
  if (!text.empty()) event.delta = std::move(text);
  return event;
}

// The line as UTF-8, every invalid byte replaced by U+FFFD.
std::string valid_utf8(std::string_view line) {
  // A replacement character takes three bytes where the invalid byte took one, so the output can
  // outgrow the input; the extra 8 bytes of reserve cover only a few replacements.
  std::string out;
  out.reserve(line.size() + 8);
  unicode::for_each_code_point(line, [&](char32_t cp, std::size_t, std::size_t) {
    unicode::append_utf8(out, cp);
  });
  return out;
}

platform::HttpRequest chat_request(const Endpoint& endpoint, std::string body,
                                   std::stop_token stop) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = endpoint.base_url + "/chat/completions";
  request.headers = {{"content-type", "application/json"}};
  request.bearer_token = endpoint.api_key;
  request.unix_socket = endpoint.unix_socket;
  request.body = std::move(body);
  request.stall_timeout = endpoint.cloud ? kCloudStall : kLocalStall;
  request.stop = std::move(stop);
  return request;
}

// The refusal of an answer whose status is outside 2xx.
std::string refusal_text(int status, std::string_view body) {
  // Only the shape {"error":{"message":"…"}} yields the server's own words. A bare string error,
  // or an unreadable or truncated body (at most 64 KiB is kept), falls back to the French text
  // with the status description.
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
      if (auto message = error->find("message");
          message != error->end() && message->is_string()) {
        return message->get<std::string>();
      }
    }
  }
  return fmt::format("Le modèle a refusé la requête ({}).", platform::status_text(status));
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string build_chat_body(bool cloud, const std::vector<Message>& messages, float temperature,
                            std::uint32_t max_tokens, bool stream) {
  Json body = Json::object();
  Json list = Json::array();
  for (const Message& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  body["messages"] = std::move(list);
  const double widened = static_cast<double>(temperature);
  // A NaN or infinite temperature is written as JSON null instead of a number.
  body["temperature"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
  body["max_tokens"] = max_tokens;
  body["stream"] = stream;
  if (cloud) {
    body["reasoning_effort"] = "none";
  } else {
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
  }
  return dump_json(body);
}

std::optional<std::string> delta_content(std::string_view payload) {
  return read_event(payload).delta;
}

StreamReader::StreamReader(OnDelta on_delta, std::size_t max_line)
    : on_delta_(std::move(on_delta)), max_line_(max_line) {}

// The search for each line feed starts at max(start, scanned_), so bytes checked in an earlier
// call are not searched again. Example with a bound of 10: "data: abc\nda" handles a 9-byte line
// and keeps "da" with scanned_ 2. A following "ta: x\n" is then searched from offset 2 and yields
// a 7-byte line.
StreamReader::State StreamReader::feed(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  buffer_.append(bytes);
  std::size_t start = 0;
  while (state_ == State::Reading) {
    const std::size_t nl = buffer_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    // A line past the bound fails whether its end came in the same piece or a later one, so
    // the outcome never depends on where the transport cut the body.
    if (nl - start > max_line_) {
      fail_line_too_long();
      break;
    }
    handle_line(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
  }
  // Once the state is Done or Failed, the remainder is dropped, even complete lines already in
  // this buffer. Bytes after "[DONE]" or an error event are therefore never parsed.
  if (state_ != State::Reading) {
    buffer_.clear();
    return state_;
  }
  // Only the unfinished tail is kept. A tail already longer than max_line_ fails now instead of
  // waiting for its line feed, so the buffer holds at most max_line_ bytes plus one incoming
  // piece.
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() > max_line_) {
    fail_line_too_long();
    buffer_.clear();
  }
  return state_;
}

void StreamReader::fail_line_too_long() {
  state_ = State::Failed;
  error_ = "Réponse interrompue : ligne de réponse trop longue";
}

// Invalid UTF-8 is repaired before trimming, so the JSON parser and on_delta only see valid text.
// Lines without "data:" after trimming are ignored, such as blank separators, ":" comments and
// "event:" lines. Because the payload is trimmed, "data:[DONE]" and "data: [DONE]" both end the
// stream.
void StreamReader::handle_line(std::string_view raw) {
  std::string repaired;
  if (!unicode::is_valid_utf8(raw)) {
    repaired = valid_utf8(raw);
    raw = repaired;
  }
  std::string_view line = unicode::trim(raw);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return;
  std::string_view payload = unicode::trim(line.substr(kData.size()));
  if (payload == "[DONE]") {
    state_ = State::Done;
    return;
  }
  Event event = read_event(payload);
  if (event.error) {
    state_ = State::Failed;
    error_ = std::move(*event.error);
    return;
  }
  // Without a callback the piece is dropped, but parsing goes on, so errors and "[DONE]" still
  // change the state.
  if (event.delta && on_delta_) on_delta_(*event.delta);
}

std::size_t stream_byte_bound(std::uint32_t max_tokens) {
  // The count is widened to std::size_t before the product: 4096 tokens give 65536 + 8388608 =
  // 8454144 bytes.
  return kStreamSlack + std::size_t{max_tokens} * kStreamBytesPerToken;
}

std::expected<void, ChatError> stream_chat(const Endpoint& endpoint,
                                           const std::vector<Message>& messages,
                                           float temperature, std::uint32_t max_tokens,
                                           const std::function<void(std::string_view)>& on_delta,
                                           std::stop_token stop) {
  return stream_completion(endpoint,
                           build_chat_body(endpoint.cloud, messages, temperature, max_tokens, true),
                           max_tokens, on_delta, std::move(stop));
}

std::expected<void, ChatError> stream_completion(
    const Endpoint& endpoint, std::string body, std::uint32_t max_tokens,
    const std::function<void(std::string_view)>& on_delta, std::stop_token stop,
    std::chrono::milliseconds total_timeout) {
  // The head callback only records the status and accepts the body in every case, so a refusal's
  // error page is still read for `refusal_text`.
  auto request = chat_request(endpoint, std::move(body), std::move(stop));
  request.total_timeout = total_timeout;
  int status = 0;
  std::string error_body;
  const std::size_t bound = stream_byte_bound(max_tokens);
  std::size_t received = 0;
  StreamReader reader(on_delta);
  platform::HttpClient client;
  auto sent = client.send(
      request,
      [&](const platform::HttpHead& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        if (!success(status)) {
          // substr clamps its count, so the piece that fills the buffer is cut to exactly
          // kMaxErrorBody bytes. Example: with 60 KiB stored, a 10 KiB piece keeps 4 KiB and ends
          // the read.
          error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
          return error_body.size() < kMaxErrorBody;
        }
        received += piece.size();
        // The piece that crosses the bound is counted but never fed, so no text past the bound
        // reaches on_delta. The check after sending turns this into "Réponse trop longue".
        if (received > bound) return false;
        return reader.feed(piece) == StreamReader::State::Reading;
      });
  using Kind = ChatError::Kind;
  // No head at all means the engine could not be reached. With a head, the checks run in a fixed
  // order: a non-2xx status first, then a reader failure, then the byte bound, and only then a
  // transport failure. This reports the callbacks' own reason for stopping ahead of whatever the
  // client returned.
  if (!sent && !sent.error().head_received) {
    std::string text = endpoint.cloud
                           ? std::string("Le serveur sorvel est injoignable (connexion Internet ?).")
                           : fmt::format("L'IA locale ne répond pas : {}", sent.error().text);
    return std::unexpected(ChatError{Kind::Unavailable, std::move(text)});
  }
  if (!success(status)) {
    // The refusal carries its HTTP status; every other error built here leaves status at 0.
    return std::unexpected(ChatError{Kind::Failed, refusal_text(status, error_body), false, status});
  }
  if (reader.state() == StreamReader::State::Failed) {
    return std::unexpected(ChatError{Kind::Failed, reader.error()});
  }
  if (received > bound) {
    return std::unexpected(ChatError{Kind::Failed, "Réponse trop longue : arrêtée."});
  }
  if (!sent) {
    return std::unexpected(
        ChatError{Kind::Failed, fmt::format("Réponse interrompue : {}", sent.error().text)});
  }
  // The body ended (or "[DONE]" came): bytes after the last line feed are dropped.
  return {};
}

Result<std::string> post_chat_once(const Endpoint& endpoint, const std::vector<Message>& messages,
                                   float temperature, std::uint32_t max_tokens, bool head_only,
                                   std::stop_token stop) {
  // The body always asks for a non-streamed reply, and the stop token is also kept by the caller
  // for the send.
  auto request = chat_request(
      endpoint, build_chat_body(endpoint.cloud, messages, temperature, max_tokens, false), stop);
  std::string body;
  platform::HttpClient client;
  auto sent = client.send(
      request, [&](const platform::HttpHead&) { return !head_only; },
      [&](std::string_view piece) {
        body.append(piece.substr(0, kMaxWholeBody - body.size()));
        return body.size() < kMaxWholeBody;
      });
  // Only a failed send becomes an error, carrying the HTTP client's text.
  if (!sent) return fail(sent.error().text);
  return body;
}

}  // namespace sorvel::llm
