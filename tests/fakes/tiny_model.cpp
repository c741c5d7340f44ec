// Makes the tiny model that the `llama` tests load into the real local model server: the real
// tokenizer and chat template (copied from the vocabulary file that ships with the server's
// source) on a five-layer, 128-wide model of the same architecture. Its layers compute on random
// weights but add nothing to the stream (their output norms are zero), so each next token
// follows from the current one alone: any token leads to the first word of a fixed answer,
// each of its words to the next, and the last to the end of the turn. Every answer is the
// same few dozen tokens, cut short only by a smaller bound, so a test costs a few tokens of
// work rather than its whole bound. It loads in a few seconds.
//
//   make-tiny-model <vocabulary.gguf> <out.gguf>
//
// Built and run by scripts/setup-llama.sh against the same build's libllama.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"

namespace {

constexpr const char* kArch = "gemma4";
constexpr uint32_t kLayers = 5;
constexpr uint32_t kWidth = 128;
constexpr uint32_t kHeads = 2;
constexpr uint32_t kHeadDim = kWidth / kHeads;
constexpr uint32_t kFeedForward = 256;
// Every fifth layer attends to the whole context, the others to a sliding window.
constexpr uint32_t kFullEvery = 5;
// The answer: those of these words that are one token of the vocabulary (with their leading
// space), then the end of the turn. At least kShortest of them, above the 16 tokens below which
// the server's speed measurement is refused.
constexpr const char* kWords[] = {
    "un",     "deux",  "trois",   "quatre", "cinq",      "six",      "sept",  "huit",
    "neuf",   "dix",   "onze",    "douze",  "treize",    "quatorze", "quinze", "seize",
    "vingt",  "trente", "quarante", "cinquante", "soixante", "cent",   "mille", "puis",
    "encore", "enfin", "voici",   "la",     "fin",       "de",       "cette", "réponse",
};
constexpr size_t kShortest = 20;
constexpr const char* kEndOfTurn = "<turn|>";

std::string key(const char* suffix) { return std::string(kArch) + "." + suffix; }

void put_u32(gguf_context* ctx, const char* suffix, uint32_t v) {
  gguf_set_val_u32(ctx, key(suffix).c_str(), v);
}
void put_f32(gguf_context* ctx, const char* suffix, float v) {
  gguf_set_val_f32(ctx, key(suffix).c_str(), v);
}

// Keys the model saver does not write back for this architecture.
void put_dropped_keys(gguf_context* ctx, const gguf_context* vocab) {
  bool pattern[kLayers];
  for (uint32_t i = 0; i < kLayers; ++i) pattern[i] = (i + 1) % kFullEvery != 0;
  gguf_set_arr_data(ctx, key("attention.sliding_window_pattern").c_str(), GGUF_TYPE_BOOL, pattern,
                    kLayers);
  put_u32(ctx, "attention.shared_kv_layers", 0);
  put_u32(ctx, "embedding_length_per_layer_input", 0);
  const int64_t tmpl = gguf_find_key(vocab, "tokenizer.chat_template");
  if (tmpl >= 0) {
    gguf_set_val_str(ctx, "tokenizer.chat_template", gguf_get_val_str(vocab, tmpl));
  }
}

void put_shape(gguf_context* ctx) {
  gguf_set_val_str(ctx, "general.architecture", kArch);
  gguf_set_val_str(ctx, "general.name", "tiny random gemma4");
  put_u32(ctx, "context_length", 32768);
  put_u32(ctx, "embedding_length", kWidth);
  put_u32(ctx, "block_count", kLayers);
  put_u32(ctx, "feed_forward_length", kFeedForward);
  put_u32(ctx, "attention.head_count", kHeads);
  put_u32(ctx, "attention.head_count_kv", 1);
  put_u32(ctx, "attention.key_length", kHeadDim);
  put_u32(ctx, "attention.value_length", kHeadDim);
  put_u32(ctx, "attention.key_length_swa", kHeadDim);
  put_u32(ctx, "attention.value_length_swa", kHeadDim);
  put_u32(ctx, "attention.sliding_window", 512);
  put_f32(ctx, "attention.layer_norm_rms_epsilon", 1e-6f);
  put_f32(ctx, "rope.freq_base", 1000000.0f);
  put_f32(ctx, "rope.freq_base_swa", 10000.0f);
  put_f32(ctx, "final_logit_softcapping", 30.0f);
}

// The two vocabulary-sized matrices dominate the file; Q8_0 keeps it small.
void declare_quantised(gguf_context* ctx, const char* name) {
  ggml_tensor t;
  std::memset(&t, 0, sizeof t);
  t.type = GGML_TYPE_Q8_0;
  ggml_set_name(&t, name);
  gguf_add_tensor(ctx, &t);
}

struct Weights {
  uint32_t seed = 20240611;
  std::vector<int64_t> answer;  // the answer's token ids, in order
  int64_t end = -1;             // the end of the turn
};

// The id of each token text in the vocabulary, or -1.
int64_t token_id(const gguf_context* vocab, const std::string& text) {
  const int64_t tokens = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  if (tokens < 0) return -1;
  const size_t n = gguf_get_arr_n(vocab, tokens);
  for (size_t i = 0; i < n; ++i) {
    if (text == gguf_get_arr_str(vocab, tokens, i)) return static_cast<int64_t>(i);
  }
  return -1;
}

// Token t's embedding is the unit vector of its place in the answer (0 for every token outside
// it); the output row of the token that follows place i is that same vector, so the next token
// is the only one with a logit above zero.
void set_chain(const std::string& name, const Weights& w, int64_t width, std::vector<float>& values) {
  std::fill(values.begin(), values.end(), 0.0f);
  const auto at = [&](int64_t token, int64_t place) -> float& {
    return values[static_cast<size_t>(token * width + place)];
  };
  const int64_t places = static_cast<int64_t>(w.answer.size());
  if (name == "token_embd.weight") {
    const int64_t vocabulary = static_cast<int64_t>(values.size()) / width;
    for (int64_t t = 0; t < vocabulary; ++t) at(t, 0) = 1.0f;
    for (int64_t i = 0; i < places; ++i) {
      at(w.answer[static_cast<size_t>(i)], 0) = 0.0f;
      at(w.answer[static_cast<size_t>(i)], i + 1) = 1.0f;
    }
  } else {
    for (int64_t i = 0; i < places; ++i) at(w.answer[static_cast<size_t>(i)], i) = 2.0f;
    at(w.end, places) = 2.0f;
  }
}

void fill(ggml_tensor* tensor, void* userdata) {
  const auto& w = *static_cast<const Weights*>(userdata);
  const std::string name = ggml_get_name(tensor);
  const int64_t n = ggml_nelements(tensor);
  std::vector<float> values(static_cast<size_t>(n));
  const bool post_norm = name.find("post_attention_norm") != std::string::npos ||
                         name.find("post_ffw_norm") != std::string::npos;
  if (name == "token_embd.weight" || name == "output.weight") {
    set_chain(name, w, tensor->ne[0], values);
  } else if (post_norm) {
    std::fill(values.begin(), values.end(), 0.0f);  // the layer's output counts for nothing
  } else if (name.find("norm") != std::string::npos || name.find("rope_freqs") != std::string::npos ||
             name.find("layer_output_scale") != std::string::npos) {
    // Norm weights, rope frequency factors and the layer scale at 1 keep the activations finite
    // and the stream as it came.
    std::fill(values.begin(), values.end(), 1.0f);
  } else {
    std::mt19937 gen(w.seed ^ static_cast<uint32_t>(std::hash<std::string>{}(name)));
    std::normal_distribution<float> dist(0.0f, 0.02f);
    for (auto& v : values) v = dist(gen);
  }
  if (tensor->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
    return;
  }
  std::vector<uint8_t> packed(ggml_nbytes(tensor));
  const int64_t row = tensor->ne[0];
  ggml_quantize_chunk(tensor->type, values.data(), packed.data(), 0, n / row, row, nullptr);
  ggml_backend_tensor_set(tensor, packed.data(), 0, packed.size());
}

bool copy_tail(const char* from, size_t offset, FILE* to) {
  FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return false;
  bool ok = std::fseek(in, static_cast<long>(offset), SEEK_SET) == 0;
  std::vector<char> buf(1 << 20);
  size_t n;
  while (ok && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    ok = std::fwrite(buf.data(), 1, n, to) == n;
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <vocabulary.gguf> <out.gguf>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[2];
  const std::string saved = out + ".saved";

  gguf_init_params meta_only{true, nullptr};
  gguf_context* vocab = gguf_init_from_file(argv[1], meta_only);
  if (vocab == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }

  gguf_context* meta = gguf_init_empty();
  gguf_set_kv(meta, vocab);
  // Keep only the tokenizer of the vocabulary file; the shape is ours.
  for (int64_t i = gguf_get_n_kv(meta) - 1; i >= 0; --i) {
    const std::string name = gguf_get_key(meta, i);
    if (name.rfind("tokenizer.", 0) != 0) gguf_remove_key(meta, name.c_str());
  }
  put_shape(meta);
  put_dropped_keys(meta, vocab);
  declare_quantised(meta, "token_embd.weight");
  declare_quantised(meta, "output.weight");

  // A token comes once in the answer: its embedding names its one place.
  Weights weights;
  for (const char* word : kWords) {
    const int64_t id = token_id(vocab, std::string("\xe2\x96\x81") + word);  // "▁" + word
    if (id >= 0 && std::find(weights.answer.begin(), weights.answer.end(), id) == weights.answer.end()) {
      weights.answer.push_back(id);
    }
  }
  weights.end = token_id(vocab, kEndOfTurn);
  if (weights.answer.size() < kShortest || weights.end < 0) {
    std::fprintf(stderr, "%s: %zu words of one token (at least %zu wanted), end of turn %s\n", argv[1],
                 weights.answer.size(), kShortest, weights.end < 0 ? "missing" : "found");
    return 1;
  }
  std::fprintf(stderr, "answer of %zu tokens\n", weights.answer.size());
  static_assert(std::size(kWords) < kWidth, "one place of the width per word, and one for the rest");

  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  llama_model* model = llama_model_init_from_user(meta, fill, &weights, params);
  if (model == nullptr) {
    std::fprintf(stderr, "model creation failed\n");
    return 1;
  }
  llama_model_save_to_file(model, saved.c_str());
  llama_model_free(model);
  gguf_free(meta);

  gguf_context* written = gguf_init_from_file(saved.c_str(), meta_only);
  if (written == nullptr) {
    std::fprintf(stderr, "cannot read back %s\n", saved.c_str());
    return 1;
  }
  put_dropped_keys(written, vocab);
  FILE* file = std::fopen(out.c_str(), "wb");
  bool ok = file != nullptr && gguf_write_to_file_ptr(written, file, /*only_meta=*/true) &&
            copy_tail(saved.c_str(), gguf_get_data_offset(written), file);
  if (file != nullptr) ok = std::fclose(file) == 0 && ok;
  std::remove(saved.c_str());
  gguf_free(written);
  gguf_free(vocab);
  llama_backend_free();
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
