// Makes the tiny random audio projector that the `llama` tests give the real local model server
// with "--mmproj": a one-layer, 64-wide whisper-style encoder (two convolutions over 80 mel
// bins, learned positions, one attention block, pooling by two) and a single linear layer up to
// the tiny model's width, with random weights. The server turns each 30 s of speech into 750
// embeddings the tiny model reads like any other; what it answers is noise, but the request,
// its decoding and the stream are the real ones. The file is 650 KiB, made in a blink.
//
//   make-tiny-audio-projector <out.gguf>
//
// Built and run by scripts/setup-llama.sh against the same build's ggml.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace {

// Must equal the embedding width of the tiny model (tests/fakes/tiny_model.cpp): the server
// refuses a projector whose output width differs from the text model's.
constexpr int64_t kTextWidth = 128;
constexpr int64_t kWidth = 64;
constexpr int64_t kHeads = 2;
constexpr int64_t kFeedForward = 128;
constexpr int64_t kMelBins = 80;
// 3000 mel frames per 30 s chunk, halved by the second convolution.
constexpr int64_t kPositions = 1500;
constexpr int64_t kKernel = 3;

void put_hparams(gguf_context* ctx) {
  gguf_set_val_str(ctx, "general.architecture", "clip");
  gguf_set_val_str(ctx, "general.name", "tiny random audio projector");
  gguf_set_val_str(ctx, "clip.projector_type", "qwen2a");
  gguf_set_val_bool(ctx, "clip.has_vision_encoder", false);
  gguf_set_val_bool(ctx, "clip.has_audio_encoder", true);
  gguf_set_val_u32(ctx, "clip.audio.embedding_length", kWidth);
  gguf_set_val_u32(ctx, "clip.audio.feed_forward_length", kFeedForward);
  gguf_set_val_u32(ctx, "clip.audio.block_count", 1);
  gguf_set_val_u32(ctx, "clip.audio.projection_dim", kTextWidth);
  gguf_set_val_u32(ctx, "clip.audio.attention.head_count", kHeads);
  gguf_set_val_f32(ctx, "clip.audio.attention.layer_norm_epsilon", 1e-5f);
  gguf_set_val_u32(ctx, "clip.audio.num_mel_bins", kMelBins);
}

struct Shape {
  const char* name;
  std::vector<int64_t> ne;
};

// The tensors the loader asks for and the encoder graph uses, in ggml order (fastest first).
// The key projection has no bias, as in whisper.
std::vector<Shape> shapes() {
  return {
      {"a.conv1d.1.weight", {kKernel, kMelBins, kWidth}},
      {"a.conv1d.1.bias", {1, kWidth}},
      {"a.conv1d.2.weight", {kKernel, kWidth, kWidth}},
      {"a.conv1d.2.bias", {1, kWidth}},
      {"a.position_embd.weight", {kWidth, kPositions}},
      {"a.blk.0.ln1.weight", {kWidth}},
      {"a.blk.0.ln1.bias", {kWidth}},
      {"a.blk.0.attn_q.weight", {kWidth, kWidth}},
      {"a.blk.0.attn_q.bias", {kWidth}},
      {"a.blk.0.attn_k.weight", {kWidth, kWidth}},
      {"a.blk.0.attn_v.weight", {kWidth, kWidth}},
      {"a.blk.0.attn_v.bias", {kWidth}},
      {"a.blk.0.attn_out.weight", {kWidth, kWidth}},
      {"a.blk.0.attn_out.bias", {kWidth}},
      {"a.blk.0.ln2.weight", {kWidth}},
      {"a.blk.0.ln2.bias", {kWidth}},
      {"a.blk.0.ffn_up.weight", {kWidth, kFeedForward}},
      {"a.blk.0.ffn_up.bias", {kFeedForward}},
      {"a.blk.0.ffn_down.weight", {kFeedForward, kWidth}},
      {"a.blk.0.ffn_down.bias", {kWidth}},
      {"a.post_ln.weight", {kWidth}},
      {"a.post_ln.bias", {kWidth}},
      {"mm.a.fc.weight", {kWidth, kTextWidth}},
      {"mm.a.fc.bias", {kTextWidth}},
  };
}

// Layer norms at identity keep the activations finite; everything else is small noise.
void fill(ggml_tensor* tensor, uint32_t seed) {
  const std::string name = ggml_get_name(tensor);
  auto* data = static_cast<float*>(tensor->data);
  const int64_t n = ggml_nelements(tensor);
  const bool norm = name.find("ln") != std::string::npos;
  if (norm) {
    const float value = name.find(".bias") != std::string::npos ? 0.0f : 1.0f;
    for (int64_t i = 0; i < n; ++i) data[i] = value;
    return;
  }
  std::mt19937 gen(seed ^ static_cast<uint32_t>(std::hash<std::string>{}(name)));
  std::normal_distribution<float> dist(0.0f, 0.02f);
  for (int64_t i = 0; i < n; ++i) data[i] = dist(gen);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.gguf>\n", argv[0]);
    return 2;
  }
  const std::vector<Shape> all = shapes();
  size_t bytes = 0;
  for (const Shape& s : all) {
    int64_t n = 1;
    for (int64_t d : s.ne) n *= d;
    bytes += ggml_row_size(GGML_TYPE_F32, n) + ggml_tensor_overhead();
  }
  ggml_init_params params{bytes + 1024, nullptr, /*no_alloc=*/false};
  ggml_context* tensors = ggml_init(params);
  gguf_context* out = gguf_init_empty();
  put_hparams(out);
  const uint32_t seed = 20240611;
  for (const Shape& s : all) {
    ggml_tensor* t = ggml_new_tensor(tensors, GGML_TYPE_F32, static_cast<int>(s.ne.size()), s.ne.data());
    ggml_set_name(t, s.name);
    fill(t, seed);
    gguf_add_tensor(out, t);
  }
  const bool ok = gguf_write_to_file(out, argv[1], /*only_meta=*/false);
  gguf_free(out);
  ggml_free(tensors);
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
