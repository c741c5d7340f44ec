// What the clipboard reader takes from another program, read as an owner's script: its answer
// to TARGETS (format, items claimed, bytes), then one form sent in pieces (type, format,
// bytes each; an empty piece ends it, the input's end is an owner that stops mid-way). The
// whole input is also read as Latin-1 and as UTF-8 text.
//   nothing is read past the bytes the owner sent; the forms kept are among those offered,
//   once each, the text forms first and one picture at most (image/png when offered); a form
//   is kept whole or not at all; and what was kept, sent out again in pieces of any size and
//   read back, is exactly what was kept.
#include <algorithm>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "platform/x11/clipboard_forms.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;
using namespace sorvel::platform::clipboard_forms;

namespace {

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Up to `n` bytes, in a buffer of exactly their size (a read past it is seen).
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

int format_of(std::uint8_t code) {
  static const int formats[] = {8, 16, 32, 7};
  return formats[code % 4];
}

const char* const kNames[] = {"",           "TARGETS",     "UTF8_STRING", "STRING", "image/png",
                              "image/bmp",  "image/jpeg",  "text/html",   "application/x-cad",
                              "MULTIPLE",   "text/plain;charset=utf-8",   "TIMESTAMP"};
std::string name_of(AtomId a) { return kNames[a % std::size(kNames)]; }

void check_targets(Script& s) {
  const int format = format_of(s.byte());
  const unsigned long claimed = s.byte();
  const std::string answer = s.bytes(s.byte());
  auto atoms = atoms_in(answer, format, claimed);
  fuzz::check(atoms.has_value() == (format == 32), "seule une liste de format 32 est une liste de formes");
  if (!atoms) return;
  fuzz::check(atoms->size() <= claimed && atoms->size() <= answer.size() / sizeof(long),
              "pas plus de formes que d'octets envoyés");
  for (std::size_t i = 0; i < atoms->size(); ++i) {
    long value = 0;
    std::copy_n(answer.data() + i * sizeof(long), sizeof(long), reinterpret_cast<char*>(&value));
    fuzz::check((*atoms)[i] == static_cast<AtomId>(value), "chaque forme est celle de sa place");
  }

  const auto forms = forms_to_save(*atoms, name_of);
  bool picture_seen = false, past_texts = false, png_offered = false;
  for (AtomId a : *atoms) png_offered |= name_of(a) == "image/png";
  std::vector<AtomId> seen;
  for (const Form& f : forms) {
    const std::string name = name_of(f.atom);
    fuzz::check(std::find(atoms->begin(), atoms->end(), f.atom) != atoms->end(), "une forme lue était offerte");
    fuzz::check(std::find(seen.begin(), seen.end(), f.atom) == seen.end(), "une forme est lue une fois");
    fuzz::check(f.atom != 0 && !name.empty() && name != "TARGETS" && name != "MULTIPLE" && name != "TIMESTAMP",
                "les requêtes sur la sélection ne sont pas des formes");
    seen.push_back(f.atom);
    if (f.kind == FormKind::Text) {
      fuzz::check(!past_texts, "les textes viennent d'abord");
    } else {
      past_texts = true;
    }
    if (f.kind == FormKind::Picture) {
      fuzz::check(!picture_seen, "une seule image");
      fuzz::check(!png_offered || name == "image/png", "image/png quand elle est offerte");
      picture_seen = true;
    }
  }
}

// The form in pieces, as our reader takes it; then what it kept sent again and read back.
void check_pieces(Script& s) {
  const std::size_t limit = static_cast<std::size_t>(s.byte()) * 16;
  Pieces pieces(limit);
  std::string sent;
  AtomId first_type = 0;
  int first_format = 0;
  bool started = false, same = true;
  Pieces::Step step = Pieces::Step::More;
  while (step == Pieces::Step::More && !s.done()) {
    const AtomId type = s.byte() % 3;
    const int format = format_of(s.byte());
    std::string piece = s.bytes(s.byte());
    // The X library hands whole items over.
    const std::size_t unit = item_size(format);
    piece.resize(unit == 0 ? 0 : piece.size() / unit * unit);
    if (!piece.empty()) {
      if (!started) {
        first_type = type;
        first_format = format;
        started = true;
      }
      same = same && type == first_type && format == first_format;
      sent += piece;
    }
    step = pieces.add(type, format, piece);
  }
  if (step == Pieces::Step::More) return;  // the owner stopped mid-way: nothing is kept
  const bool whole = same && sent.size() <= limit && (!started || item_size(first_format) != 0);
  if (step == Pieces::Step::Refused) {
    fuzz::check(!whole || item_size(pieces.format()) == 0, "un envoi entier et dans la limite est gardé");
    return;
  }
  fuzz::check(whole, "un envoi mêlé ou trop grand n'est pas gardé");
  const int format = pieces.format();
  const AtomId type = pieces.type();
  const std::string kept = pieces.take();
  fuzz::check(kept == sent, "ce qui est gardé est ce qui fut envoyé");
  fuzz::check(items_in(kept, format) * item_size(format) == kept.size(), "des éléments entiers");

  // Given back in pieces of any size, read by a reader like ours: the same bytes.
  const std::size_t chunk = 1 + s.byte();
  Pieces back(kept.size());
  std::size_t offset = 0;
  for (;;) {
    std::string_view piece = piece_at(kept, offset, chunk);
    offset += piece.size();
    auto got = back.add(type, format, piece);
    if (piece.empty()) {
      fuzz::check(got == Pieces::Step::Done, "un contenu rendu se relit");
      break;
    }
    fuzz::check(got == Pieces::Step::More, "un morceau rendu attend la suite");
  }
  fuzz::check(back.take() == kept, "un contenu rendu est celui qui fut gardé");
}

void check_text(std::string_view bytes) {
  const std::string utf8 = latin1_to_utf8(bytes);
  fuzz::check(unicode::is_valid_utf8(utf8), "le Latin-1 devient de l'UTF-8");
  fuzz::check(utf8_to_latin1(utf8) == std::string(bytes), "le Latin-1 revient tel quel");
  if (auto latin1 = utf8_to_latin1(bytes)) {
    fuzz::check(latin1_to_utf8(*latin1) == bytes, "un texte en Latin-1 revient tel quel");
  }
}

}  // namespace

SORVEL_FUZZ_TARGET {
  Script script(data, size);
  check_targets(script);
  check_pieces(script);
  check_text(fuzz::as_text(data, size));
  return 0;
}
