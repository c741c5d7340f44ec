#pragma once
// Speech-segment transcription: a segment (mono f32 at 16 kHz) becomes French text, in the
// cloud through its audio-transcription endpoint (the segment as a 16-bit PCM WAV file), or on
// the local server through a streamed chat completion that carries the WAV as Base64
// "input_audio" with an instruction. Both are bounded in time. Nothing here retries or falls
// back; the dictation session decides.
//
// Threads: blocking, on the caller's thread (the session's transcription task). The engine's
// server lock is held only while the local server's socket and key are copied.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/endpoint.hpp"
#include "llm/chat.hpp"

namespace sorvel::settings {
struct Settings;
}

namespace sorvel::llm {

class Engine;

inline constexpr std::chrono::seconds kTranscriptionLimit{60};

// The instruction sent with the audio to the local model.
extern const std::string_view kTranscriptionInstruction;

// A 44-byte header, then each sample clamped to [-1, 1], times 32767, truncated (NaN: 0).
std::string encode_wav(std::span<const float> samples);
// RFC 4648 Base64, with padding.
std::string base64(std::string_view bytes);
// 32 tokens, plus ten per second of audio.
std::uint32_t transcription_max_tokens(std::size_t samples);
// The local chat body: compact, keys in ascending order.
std::string local_transcription_body(std::span<const float> samples);

using TextSink = std::function<void(std::string_view)>;

// The cloud route: `on_text` gets the whole transcription once, also when it is empty.
std::expected<std::string, ChatError> transcribe_cloud(const Endpoint& endpoint,
                                                       std::span<const float> samples,
                                                       const TextSink& on_text,
                                                       std::stop_token stop = {});
// The local route: `on_text` gets each streamed piece.
std::expected<std::string, ChatError> transcribe_local(const Endpoint& endpoint,
                                                       std::span<const float> samples,
                                                       const TextSink& on_text,
                                                       std::stop_token stop = {});

// On the engine the session chose: the cloud of `settings`, or the running local server
// ("L'IA locale n'est pas prête." when none runs; nothing is started here).
std::expected<std::string, ChatError> transcribe_segment(Engine& engine,
                                                         const settings::Settings& settings,
                                                         std::span<const float> samples, bool cloud,
                                                         const TextSink& on_text,
                                                         std::stop_token stop = {});

}  // namespace sorvel::llm
