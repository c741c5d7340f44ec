/*
 * Pure helpers for X clipboard data that make no X calls: item sizes for the three property
 * formats, Latin-1 and UTF-8 conversion, reading a TARGETS answer into atoms, choosing which
 * offered forms a save reads, and collecting an INCR transfer. Pieces is fed one property at a
 * time through add until it reports Done or Refused, and type, format and take are read after
 * that. piece_at serves the sending side, one chunk per call.
 */
#include "platform/x11/clipboard_forms.hpp"

#include <algorithm>
#include <cstring>

#include "base/unicode.hpp"

namespace sorvel::platform::clipboard_forms {
namespace {

// Encodings of a picture: the image types, and the icon names that picture programs list
// beside them (one of which looks like text).
bool is_picture_form(std::string_view name) {
  // "application/ico" and "text/ico" count as pictures, and forms_to_save tests pictures before
  // text, so the text rule never claims "text/ico".
  return name.starts_with("image/") || name == "application/ico" || name == "text/ico";
}

// Forms of text, read first: the text is what a summon wants of the clipboard.
bool is_text_form(std::string_view name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/");
}

// Requests about the selection itself, not forms of its content.
bool is_request(std::string_view name) {
  // Only exact matches count; a name that merely starts with one of these is kept as a form.
  for (std::string_view r : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                             "INSERT_PROPERTY"}) {
    if (name == r) return true;
  }
  return false;
}

}  // namespace

std::size_t item_size(int format) {
  switch (format) {
    case 8: return 1;
    case 16: return sizeof(short);
    case 32: return sizeof(long);
    default: return 0;
  }
}

unsigned long items_in(std::string_view data, int format) {
  std::size_t unit = item_size(format);
  // Example: 10 bytes at format 16 with a 2-byte short give 5 items. An unknown format gives 0
  // instead of dividing by zero.
  return unit == 0 ? 0 : static_cast<unsigned long>(data.size() / unit);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Each byte is taken as code point 0–255, so bytes 0x80 and up become two UTF-8 bytes.
  for (unsigned char c : bytes) unicode::append_utf8(out, c);
  return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  std::string out;
  bool representable = true;
  // Code points past U+00FF are still pushed. The flag alone decides the result, and the partial
  // string is then discarded.
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp > 0xFF) representable = false;
    out.push_back(static_cast<char>(cp));
  });
  if (!representable) return std::nullopt;
  return out;
}

std::optional<std::vector<AtomId>> atoms_in(std::string_view data, int format, unsigned long items) {
  if (format != 32) return std::nullopt;
  // Never reads past the data: 20 bytes with 8-byte longs give 2 atoms even when items says 5.
  const unsigned long n = std::min(items, items_in(data, 32));
  std::vector<AtomId> atoms(n);
  for (unsigned long i = 0; i < n; ++i) {
    long value = 0;
    // memcpy reads each long without assuming the data is aligned.
    std::memcpy(&value, data.data() + i * sizeof(long), sizeof(long));
    atoms[i] = static_cast<AtomId>(value);
  }
  return atoms;
}

std::vector<Form> forms_to_save(std::span<const AtomId> offered,
                                const std::function<std::string(AtomId)>& name_of) {
  std::vector<Form> texts, pictures, others;
  std::vector<AtomId> seen;
  std::optional<std::size_t> png;
  for (AtomId a : offered) {
    // Atom 0 and repeats are dropped before name_of is called, so each atom is looked up once.
    if (a == 0 || std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    std::string name = name_of(a);
    if (name.empty() || is_request(name)) continue;
    // place counts the forms kept so far across all three lists, so skipped requests and unknown
    // names leave no gap. For [TARGETS, image/bmp, image/png, UTF8_STRING], bmp gets 0, png 1 and
    // UTF8_STRING 2, and the result is UTF8_STRING then png.
    const std::size_t place = texts.size() + pictures.size() + others.size();
    if (is_picture_form(name)) {
      // png is an index into pictures, set once so the first image/png wins.
      if (name == "image/png" && !png) png = pictures.size();
      pictures.push_back({a, FormKind::Picture, place});
    } else if (is_text_form(name)) {
      texts.push_back({a, FormKind::Text, place});
    } else {
      others.push_back({a, FormKind::Other, place});
    }
  }
  std::vector<Form> order = std::move(texts);
  if (!pictures.empty()) order.push_back(pictures[png.value_or(0)]);
  order.insert(order.end(), others.begin(), others.end());
  return order;
}

Pieces::Step Pieces::add(AtomId type, int format, std::string_view data) {
  if (data.empty()) {
    if (!started_) {
      type_ = type;
      format_ = format;
    }
    // A piece with no bytes ends the transfer. When nothing came before it, that piece alone sets
    // type and format: an unknown format is Refused, and a known one is Done with no bytes.
    return too_big_ || mixed_ || item_size(format_) == 0 ? Step::Refused : Step::Done;
  }
  if (!started_) {
    started_ = true;
    type_ = type;
    format_ = format;
  } else if (type != type_ || format != format_) {
    mixed_ = true;  // an owner that changes its form mid-way: what it sent means nothing whole
  }
  if (!too_big_ && !mixed_) {
    // Compares against the room left instead of adding, so the sum cannot wrap. With limit 10, 8
    // bytes held and a 3-byte piece, 3 > 2 marks it too big.
    if (data.size() > limit_ - std::min(limit_, bytes_.size())) {
      too_big_ = true;
      bytes_ = {};
    } else {
      bytes_ += data;
    }
  }
  // Once mixed, later pieces are still answered with More, but nothing is kept.
  if (mixed_) bytes_ = {};
  return Step::More;
}

std::string_view piece_at(std::string_view data, std::size_t offset, std::size_t chunk) {
  // Offsets at or past the end give the empty piece that ends the transfer; substr shortens the
  // last chunk.
  if (offset >= data.size()) return {};
  return data.substr(offset, chunk);
}

}  // namespace sorvel::platform::clipboard_forms
