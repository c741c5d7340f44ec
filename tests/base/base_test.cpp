// Unicode rules, strict JSON and crash-safe writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace sorvel {
namespace {

TEST(Unicode, TrimLengthLower) {
  struct Case {
    std::string text, trimmed;
    std::size_t length;
  };
  const Case cases[] = {
      {" \t\n abc \r\n", "abc", 10},
      {"\u00a0\u2003é\u3000", "é", 4},
      {"\u200bx", "\u200bx", 2},  // a zero-width space is not white space
      {"", "", 0},
      {"\xff a \xfe", "\xff a \xfe", 5},  // invalid bytes are kept and count one each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(unicode::length(c.text), c.length) << c.text;
  }
  // Lowering is by code point: İ becomes i followed by a combining dot above, so the result can be
  // longer in bytes than the input, and ß is left as it is.
  EXPECT_EQ(unicode::to_lower("ÉCOLE Straße İ"), "école straße i̇");
  EXPECT_TRUE(unicode::is_alphanumeric(U'é'));
  // A digit from a script other than Latin counts as alphanumeric too.
  EXPECT_TRUE(unicode::is_alphanumeric(U'٣'));
  EXPECT_FALSE(unicode::is_alphanumeric(U'-'));
  // A lead byte with no continuation byte at the end of the text makes it invalid.
  EXPECT_FALSE(unicode::is_valid_utf8("a\xc3"));
  EXPECT_TRUE(unicode::is_valid_utf8("aé€😀"));
}

TEST(Json, StrictParsing) {
  // Trailing white space is accepted, but trailing text is refused, and so are invalid UTF-8 bytes
  // inside a string.
  EXPECT_TRUE(parse_json(R"({"a": 1} )"));
  EXPECT_FALSE(parse_json(R"({"a": 1} x)"));
  EXPECT_FALSE(parse_json("{\"a\": \"\xff\"}"));
  // Duplicate keys pass by default. With the second argument true, a duplicate at any depth is
  // refused, and the error names the key between « ».
  EXPECT_TRUE(parse_json(R"({"a": 1, "a": 2})"));
  auto dup = parse_json(R"({"b": {"a": 1, "a": 2}})", true);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("« a »"), std::string::npos);
  // The same key in different objects, or in sibling objects inside an array, is not a duplicate.
  EXPECT_TRUE(parse_json(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})", true));
}

TEST(Json, NestingPastTheBoundIsRefusedBeforeAnythingIsBuilt) {
  const std::string at_bound = testing::nested_arrays(kMaxJsonDepth);
  const std::string past = testing::nested_arrays(kMaxJsonDepth + 1);
  EXPECT_TRUE(parse_json(at_bound));
  // Stripping the outer brackets and wrapping the rest in an object keeps the depth at the bound,
  // so an object counts as one level just like an array.
  EXPECT_TRUE(parse_ordered_json("{\"a\":" + at_bound.substr(1, at_bound.size() - 2) + "}", true));
  EXPECT_FALSE(parse_json(past));
  EXPECT_FALSE(parse_ordered_json(past, true));
  // Brackets inside strings are text, escaped quotes included.
  EXPECT_TRUE(parse_json("[\"" + past + "\\\"" + past + "\"]"));
  // An object around kMaxJsonDepth arrays is one level past the bound, so it is refused.
  const std::string objects = "{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  EXPECT_FALSE(parse_json(objects));
  // The refusal text is checked word for word for the array and object forms, and the
  // duplicate-checking parse also refuses both.
  for (auto deep : {testing::nested_arrays(), "{\"a\":" + testing::nested_arrays() + "}"}) {
    auto refused = parse_json(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JSON illisible : imbrication de plus de 64 niveaux");
    EXPECT_FALSE(parse_json(deep, true));
  }
}

TEST(Json, WritingNeverThrows) {
  Json j = {{"t", std::string("a\xff")}};
  // An invalid byte is written as the U+FFFD replacement sequence instead of making the dump
  // throw.
  EXPECT_EQ(dump_json(j), "{\"t\":\"a\xEF\xBF\xBD\"}");
  // A double keeps its ".0", and the indent argument gives two spaces per level.
  EXPECT_EQ(dump_json(Json{{"n", 12.0}}, 2), "{\n  \"n\": 12.0\n}");
}

// The first write creates the missing "sub" folder. The second replaces the content and applies
// the 0644 mode. Exactly one entry is left in the folder, so no temporary file remains.
TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto path = dir / "sub" / "f.json";
  ASSERT_TRUE(files::write_atomic(path, "un"));
  ASSERT_TRUE(files::write_atomic(path, "deux", 0644));
  EXPECT_EQ(*files::read(path), "deux");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "sub")) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(files::read(dir / "absent"));
}

// What a killed save left goes at the next write of its folder; a save under way in a living
// process, and what is not a save's temporary file, stay.
TEST(Files, AWriteRemovesTheTemporaryFilesOfWritersThatAreGone) {
  // A child that exits at once and is reaped supplies a pid with no living process behind it. The
  // parent's pid stands for a writer that is still alive.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), living = std::to_string(::getppid());
  testing::TempDir dir;
  const std::vector<std::string> removed{"settings.json." + dead + ".0.tmp", "secret.key." + dead + ".12.tmp"};
  // Each kept name breaks the pattern name.pid.number.tmp in one way: a living pid, a missing
  // number, a number that is not numeric, or a suffix after ".tmp". A directory that matches the
  // pattern is also kept.
  const std::vector<std::string> kept{"settings.json." + living + ".3.tmp", "notes." + dead + ".tmp",
                                      "notes." + dead + ".x.tmp", "settings.json." + dead + ".1.tmp.bak"};
  for (const auto& name : removed) testing::write_file(dir / name, "à moitié");
  for (const auto& name : kept) testing::write_file(dir / name, "gardé");
  std::filesystem::create_directory(dir / ("dossier." + dead + ".2.tmp"));
  // Writing any file into the folder triggers the sweep of temporary files.
  ASSERT_TRUE(files::write_atomic(dir / "stats.json", "{}"));
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(testing::read_file(dir / name), "gardé") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ("dossier." + dead + ".2.tmp")));
}

}  // namespace
}  // namespace sorvel
