/*
 * Turns a speech segment of float samples into French text, either through the cloud service or
 * through the local model server. Both routes first pack the samples into a mono 16-bit WAV. The
 * cloud route posts that WAV raw and reads one JSON reply. The local route wraps it,
 * base64-encoded, in a streamed chat request with a fixed instruction. transcribe_segment picks
 * the route, reports each cloud outcome to the engine, and needs a ready local endpoint for the
 * local route.
 */
#include "llm/transcription.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "llm/engine.hpp"
#include "settings/settings.hpp"

namespace sorvel::llm {
namespace {

// Cap on the cloud reply body held in memory, 1 MiB; any bytes past it are dropped.
constexpr std::size_t kMaxReply = 1 << 20;

// Little-endian, as every RIFF field is: the lowest byte goes out first.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Maps a float in [-1, 1] to a signed 16-bit sample. NaN gives silence, and values outside the
// range are clamped first. The product is truncated toward zero, so 0.5 gives 16383 and -1 gives
// -32767.
std::int16_t pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  float clamped = std::fmax(-1.0f, std::fmin(1.0f, sample));
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Prefers the message of an {"error": {"message": …}} body. Any other body, including one that
// does not parse, gives a French line built from the status text.
std::string error_text(std::string_view body, int status) {
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        return message->get<std::string>();
      }
    }
  }
  return fmt::format("Le serveur a refusé l'audio ({}).", platform::status_text(status));
}

}  // namespace

const std::string_view kTranscriptionInstruction =
    "Transcribe the following speech segment in French into French text. Only output the "
    "transcription, with no newlines. When transcribing numbers, write the digits.";

// A 44-byte RIFF/WAVE header for PCM: one channel, 16000 samples per second, 2 bytes per sample
// (byte rate 32000, block 2, 16 bits), then the samples. The RIFF size counts 36 plus the data, so
// 1000 samples give a data size of 2000 and a RIFF size of 2036.
std::string encode_wav(std::span<const float> samples) {
  const auto data = static_cast<std::uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  put_u32(out, 36 + data);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data);
  for (float sample : samples) put_u16(out, static_cast<std::uint16_t>(pcm16(sample)));
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, padding included, so 5 bytes take 8. The
  // string is then cut to the count the encoder reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// 32 tokens plus 10 per second of 16 kHz audio, truncated; 48000 samples (3 s) give 62.
std::uint32_t transcription_max_tokens(std::size_t samples) {
  float seconds = static_cast<float>(samples) / 16000.0f;
  return 32 + static_cast<std::uint32_t>(seconds * 10.0f);
}

std::string local_transcription_body(std::span<const float> samples) {
  // One user message holds the audio before the instruction. Temperature 0 and disabled thinking
  // ask for a plain transcript, streamed back in pieces.
  Json audio = {{"input_audio", {{"data", base64(encode_wav(samples))}, {"format", "wav"}}},
                {"type", "input_audio"}};
  Json text = {{"text", kTranscriptionInstruction}, {"type", "text"}};
  Json body = Json::object();
  body["messages"] = Json::array({{{"content", Json::array({audio, text})}, {"role", "user"}}});
  body["temperature"] = 0.0;
  body["max_tokens"] = transcription_max_tokens(samples.size());
  body["stream"] = true;
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  return dump_json(body);
}

std::expected<std::string, ChatError> transcribe_cloud(const Endpoint& endpoint,
                                                       std::span<const float> samples,
                                                       const TextSink& on_text,
                                                       std::stop_token stop) {
  using Kind = ChatError::Kind;
  platform::HttpRequest request;
  request.method = "POST";
  // The raw WAV is the body and the key is the bearer token; the language is fixed to French in
  // the query.
  request.url = endpoint.base_url + "/audio/transcriptions?language=fr";
  request.headers = {{"content-type", "audio/wav"}};
  request.bearer_token = endpoint.api_key;
  request.body = encode_wav(samples);
  request.total_timeout = kTranscriptionLimit;
  request.stop = std::move(stop);
  int status = 0;
  std::string body;
  platform::HttpClient client;
  auto sent = client.send(
      request, [&](const platform::HttpHead& head) { status = head.status; return true; },
      [&](std::string_view piece) {
        // Keeps only what fits under kMaxReply and returns false once the cap is reached.
        body.append(piece.substr(0, kMaxReply - body.size()));
        return body.size() < kMaxReply;
      });
  // The checks run in this order. A failure before any response head means the service was not
  // reached. A non-2xx status wins over a later read failure and reports the server's own message
  // if the partial body has one. Only a 2xx whose read failed counts as unreadable.
  if (!sent && !sent.error().head_received) {
    return std::unexpected(ChatError{Kind::Unavailable, "Le serveur sorvel est injoignable (connexion Internet ?)."});
  }
  if (status < 200 || status > 299) {
    return std::unexpected(ChatError{Kind::Failed, error_text(body, status), false, status});
  }
  if (!sent) return std::unexpected(ChatError{Kind::Failed, fmt::format("Réponse illisible : {}", sent.error().text)});
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(ChatError{Kind::Failed, fmt::format("Réponse illisible : {}", parsed.error())});
  std::string text;
  // A reply without a string "text" yields an empty transcript, not an error.
  if (parsed->is_object()) {
    if (auto it = parsed->find("text"); it != parsed->end() && it->is_string()) text = it->get<std::string>();
  }
  // The cloud reply arrives whole, so the sink sees the text only once, at the end.
  if (on_text) on_text(text);
  return text;
}

std::expected<std::string, ChatError> transcribe_local(const Endpoint& endpoint,
                                                       std::span<const float> samples,
                                                       const TextSink& on_text,
                                                       std::stop_token stop) {
  std::string text;
  // Each streamed piece is appended and passed on at once, so the caller sees text as it comes.
  // The same token allowance goes both in the body and to stream_completion.
  auto streamed = stream_completion(
      endpoint, local_transcription_body(samples),
      transcription_max_tokens(samples.size()), [&](std::string_view piece) {
        text.append(piece);
        if (on_text) on_text(piece);
      },
      std::move(stop), kTranscriptionLimit);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return text;
}

std::expected<std::string, ChatError> transcribe_segment(Engine& engine,
                                                         const settings::Settings& settings,
                                                         std::span<const float> samples, bool cloud,
                                                         const TextSink& on_text,
                                                         std::stop_token stop) {
  if (cloud) {
    const Endpoint endpoint = settings::cloud_endpoint(settings);
    auto text = transcribe_cloud(endpoint, samples, on_text, std::move(stop));
    // The engine learns of every cloud answer with the key used: 200 on success, otherwise the
    // error's status.
    engine.note_cloud_answer(endpoint.api_key, text ? 200 : text.error().status);
    return text;
  }
  auto endpoint = engine.local_endpoint();
  // Without a local endpoint no request is made.
  if (!endpoint) {
    return std::unexpected(ChatError{ChatError::Kind::Unavailable, "L'IA locale n'est pas prête."});
  }
  return transcribe_local(*endpoint, samples, on_text, std::move(stop));
}

}  // namespace sorvel::llm
