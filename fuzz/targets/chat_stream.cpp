// The streamed reply reader, fed the body whole and then cut into pieces at places the input
// chooses: the pieces handed on, the final state and the error are the same however the
// transport cut the body.
//
// Input: one byte choosing the line bound (a small one, so the bound is reached, or the
// program's own), one byte seeding the cuts, then the body.
#include <random>
#include <string>
#include <vector>

#include "llm/chat.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

namespace {

struct Outcome {
  std::vector<std::string> pieces;
  llm::StreamReader::State state;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <class Cut>
Outcome read(std::string_view body, std::size_t bound, Cut next_cut) {
  Outcome out;
  llm::StreamReader reader([&](std::string_view piece) { out.pieces.emplace_back(piece); }, bound);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min(next_cut(), body.size() - at);
    (void)reader.feed(body.substr(at, n));
    at += n;
  }
  out.state = reader.state();
  out.error = reader.error();
  return out;
}

}  // namespace

SORVEL_FUZZ_TARGET {
  if (size < 2) return 0;
  const std::size_t bound = data[0] == 0xff ? llm::StreamReader::kMaxLine : 1 + data[0];
  std::minstd_rand cuts(data[1] + 1u);
  const std::string_view body = fuzz::as_text(data + 2, size - 2);

  const Outcome whole = read(body, bound, [&] { return body.size(); });
  // Pieces of 1 to 2·bound bytes, so that lines end in the same piece, the next, or later.
  std::uniform_int_distribution<std::size_t> length(1, 2 * std::min(bound, body.size() + 1));
  const Outcome cut = read(body, bound, [&] { return length(cuts); });
  fuzz::check(cut == whole, "le flux coupé se lit comme le flux entier");
  return 0;
}
