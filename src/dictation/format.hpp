#pragma once
// Paragraph formatting of dictated text: the model puts each non-blank line into shape, one
// request after the other, and its version of a line is kept only when its words match the
// dictated line's closely (a longest-common-subsequence test on lower-cased words that leaves
// hesitation words out of the line's words).
//
// Threads: `format_paragraphs` blocks on each request in turn on the caller's thread (the
// session's transcription task); the rest is pure.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/endpoint.hpp"
#include "base/message.hpp"
#include "dictation/events.hpp"
#include "llm/chat.hpp"

namespace sorvel::dictation {

// The system message of every formatting request (1443 bytes of UTF-8).
extern const std::string_view FORMAT_PROMPT;

inline constexpr std::array<std::string_view, 5> kFillerWords = {"euh", "heu", "hum", "bah", "ben"};

// The request of one line.
struct FormatRequest {
  std::vector<Message> messages;
  float temperature = 0.0f;
  std::uint32_t max_tokens = 0;  // half the line's code points, plus 64
};
FormatRequest format_request(std::string_view line);

// The candidate line in a raw answer: trimmed, "<texte>" and "</texte>" wrappers taken off,
// every line trimmed.
std::string extract_formatted_text(std::string_view answer);

// Maximal runs of letters and numbers, each lower-cased.
std::vector<std::string> split_words(std::string_view text);

// The word test of a candidate against its dictated line.
bool accept_formatting(std::string_view line, std::string_view candidate);

// Where each line's request goes, taken afresh for each line (the local server may have
// stopped between two lines).
using EndpointSource = std::function<std::expected<Endpoint, llm::ChatError>()>;
// Sends one streamed chat completion; the engine's `stream_chat` in the application.
using ChatSender = std::function<std::expected<void, llm::ChatError>(
    const Endpoint&, const std::vector<Message>&, float temperature, std::uint32_t max_tokens,
    const std::function<void(std::string_view)>& on_delta)>;

struct Formatted {
  std::string text;
  bool formatted = true;  // every line that was sent came back accepted
};

// Emits "formatting" with the dictated text, then formats it line by line. Never fails: a
// line whose request fails or whose answer is rejected keeps its trimmed dictated form.
Formatted format_paragraphs(const Emitter& emit, std::string_view dictated,
                            const EndpointSource& endpoint, const ChatSender& chat);

// The application's sender: `llm::stream_chat`.
ChatSender stream_chat_sender(std::stop_token stop = {});

}  // namespace sorvel::dictation
