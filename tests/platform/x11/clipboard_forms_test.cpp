// The clipboard's bytes apart from the X calls: which forms a save reads, and transfers in pieces.
#include "platform/x11/clipboard_forms.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sorvel::platform::clipboard_forms {
namespace {

TEST(ClipboardForms, ASaveReadsTheTextsThenOnePictureThenTheRest) {
  const std::map<AtomId, std::string> names = {
      {1, "TARGETS"}, {2, "image/bmp"}, {3, "UTF8_STRING"}, {4, "image/png"}, {5, "application/x-cad"},
      {6, "text/html"}, {7, "image/jpeg"}, {8, "MULTIPLE"}, {9, "TIMESTAMP"}, {10, "text/ico"}};
  // Atoms 0 and 42 have no name, so they get an empty string.
  auto name_of = [&](AtomId a) { return names.contains(a) ? names.at(a) : std::string(); };
  struct Case {
    const char* name;
    std::vector<AtomId> offered;
    std::vector<AtomId> read;
  };
  // In the first case, TARGETS, MULTIPLE and TIMESTAMP are requests, not forms, and are skipped.
  // The texts UTF8_STRING and html come first, then png is taken over bmp and jpeg, then the CAD
  // form. With no png, the first picture offered wins: jpeg over bmp.
  const Case cases[] = {
      {"png among pictures", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 6, 4, 5}},
      {"no png: the first picture", {7, 2, 3}, {3, 7}},
      {"a picture program's icon form is no text", {10, 4, 6}, {6, 4}},
      {"repeats, unknown names, atom 0", {3, 0, 42, 3, 4, 4}, {3, 4}},
      {"only requests", {1, 8, 9}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AtomId> read;
    // Only the reading order of the atoms is compared here; kinds and offered positions are
    // checked below.
    for (const Form& f : forms_to_save(c.offered, name_of)) read.push_back(f.atom);
    EXPECT_EQ(read, c.read);
  }
  // The places keep the owner's order: the text, the png, the CAD data, then the html.
  auto forms = forms_to_save(std::vector<AtomId>{1, 2, 3, 4, 5, 6}, name_of);
  // The reading order is 3, 6, 4, 5, so forms[2] is the png, while offered keeps each form's place
  // in the owner's list: 2, 5, 3, 4.
  ASSERT_EQ(forms.size(), 4u);
  EXPECT_EQ(forms[2].kind, FormKind::Picture);
  EXPECT_LT(forms[0].offered, forms[2].offered);
  EXPECT_LT(forms[2].offered, forms[3].offered);
  EXPECT_LT(forms[3].offered, forms[1].offered);
}

// Pieces gathers an incremental transfer: each non-empty piece answers More, and the empty end
// piece answers Done, or Refused when the total passed the limit or a type or format differed,
// even though the offending piece itself answered More.
TEST(ClipboardForms, PiecesAreTakenWholeOrRefused) {
  struct Piece {
    AtomId type;
    int format;
    std::string data;
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Piece> pieces;  // the empty end piece follows
    std::optional<std::string> got;
  };
  const Case cases[] = {
      {"two pieces", 100, {{5, 8, "abc"}, {5, 8, "de"}}, "abcde"},
      {"nothing at all", 100, {}, ""},
      {"past the limit", 4, {{5, 8, "abc"}, {5, 8, "de"}}, std::nullopt},
      {"type changed mid-way", 100, {{5, 8, "abc"}, {6, 8, "de"}}, std::nullopt},
      {"format changed mid-way", 100, {{5, 8, std::string(sizeof(long), 'x')}, {5, 32, std::string(sizeof(long), 'y')}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces pieces(c.limit);
    for (const auto& p : c.pieces) ASSERT_EQ(pieces.add(p.type, p.format, p.data), Pieces::Step::More);
    // The end piece is empty and uses the same type and format as the pieces before it.
    auto end = pieces.add(5, 8, "");
    if (!c.got) {
      EXPECT_EQ(end, Pieces::Step::Refused);
      continue;
    }
    ASSERT_EQ(end, Pieces::Step::Done);
    EXPECT_EQ(pieces.take(), *c.got);
  }
}

TEST(ClipboardForms, ATargetsAnswerIsReadNoFurtherThanItsBytes) {
  std::vector<long> atoms = {11, 12, 13};
  // Format 32 items arrive as native longs, so the bytes are built from longs, not from 32-bit
  // integers.
  std::string bytes(reinterpret_cast<const char*>(atoms.data()), atoms.size() * sizeof(long));
  EXPECT_EQ(atoms_in(bytes, 32, 3), (std::vector<AtomId>{11, 12, 13}));
  // The item count is capped by the bytes: a count of 99 still gives three atoms, and cutting the
  // last long short drops that atom.
  EXPECT_EQ(atoms_in(bytes, 32, 99), (std::vector<AtomId>{11, 12, 13})) << "more items claimed than sent";
  EXPECT_EQ(atoms_in(bytes.substr(0, bytes.size() - 1), 32, 3), (std::vector<AtomId>{11, 12}));
  // Format 8 data is not an atom list, so it gives nothing.
  EXPECT_FALSE(atoms_in(bytes, 8, bytes.size()));
}

}  // namespace
}  // namespace sorvel::platform::clipboard_forms
