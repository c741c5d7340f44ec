#pragma once
// The clipboard's bytes apart from the X calls that move them: the text encodings, the list of
// forms an owner offers and which of them a save reads, a transfer received in pieces, and the
// pieces a held form is sent in. Atoms are plain numbers here (an X atom is an unsigned long).

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform::clipboard_forms {

using AtomId = unsigned long;

// Bytes per item as the X library hands them over: format 32 items are `long`s, format 16
// `short`s, format 8 bytes. Formats other than these three hold nothing.
std::size_t item_size(int format);
// Whole items in `data`; bytes past the last whole item do not count.
unsigned long items_in(std::string_view data, int format);

std::string latin1_to_utf8(std::string_view bytes);
// None when `text` is not valid UTF-8 or holds a character past U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view text);

// The atoms of an owner's answer to TARGETS (format 32, at most `items` of them, never past
// the bytes); none when the answer is not a list of atoms.
std::optional<std::vector<AtomId>> atoms_in(std::string_view data, int format, unsigned long items);

enum class FormKind { Text, Picture, Other };

struct Form {
  AtomId atom = 0;
  FormKind kind = FormKind::Other;
  std::size_t offered = 0;  // its place among the forms kept, in the owner's order
};

// What a save reads of the forms `offered`, in this order: the text forms, then the best
// picture (image/png when offered, else the first picture; GTK's "text/ico" is a picture),
// then the other forms. Left out: atom 0, repeats, names that `name_of` does not know (""),
// the requests about the selection itself (TARGETS, MULTIPLE…), and the pictures other than
// the best: they are the same picture in other encodings, which an owner makes when asked.
std::vector<Form> forms_to_save(std::span<const AtomId> offered,
                                const std::function<std::string(AtomId)>& name_of);

// One form received in pieces (INCR): each property the owner puts, until its empty one. The
// pieces must keep the first one's type and format; bytes past `limit` are not kept, though
// the pieces go on being taken so that the owner is not left waiting.
class Pieces {
 public:
  explicit Pieces(std::size_t limit) : limit_(limit) {}

  enum class Step { More, Done, Refused };
  // One piece as read from the property; `data` holds whole items of `format`.
  Step add(AtomId type, int format, std::string_view data);

  // Once `Done`: the form's type, format and bytes.
  AtomId type() const { return type_; }
  int format() const { return format_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  AtomId type_ = 0;
  int format_ = 0;
  bool started_ = false, too_big_ = false, mixed_ = false;
  std::string bytes_;
};

// The piece of `data` sent from `offset` in a transfer of `chunk` bytes at a time; the empty
// piece, once all is sent, ends the transfer.
std::string_view piece_at(std::string_view data, std::size_t offset, std::size_t chunk);

}  // namespace sorvel::platform::clipboard_forms
