// User skills as real files in a temporary folder, through the registry and the commands the
// pages call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "commands/command_table.hpp"
#include "skills/user_skills.hpp"
#include "support/command_bed.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::skills {
namespace {
namespace fs = std::filesystem;
using commands::Answer;

// Builds a draft as the pages send it: the given title and rules (one by default) over fixed other
// fields, with an empty "icons" list and a null "ask". Tests erase or overwrite fields to make
// drafts that the reader must refuse or cut.
Json draft_json(std::string title, std::vector<std::string> rules = {"Une règle"}) {
  return Json{{"title", std::move(title)}, {"description", "Ce qu'elle fait."},
              {"icon", "idea"},           {"icons", Json::array()},
              {"needsText", true},        {"newText", false},
              {"ask", nullptr},           {"rules", std::move(rules)}};
}

// Every entry under `dir` with its bytes, to show that a refused call left the folder alone.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are full path strings and directories read as "<dir>", so comparing two snapshots catches
  // any entry added, removed or rewritten.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable folder into an empty or partial map
  // instead of an exception.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out[e.path().string()] = e.is_regular_file() ? testing::read_file(e.path()) : "<dir>";
  }
  return out;
}

// Members are built in declaration order, so dir_ and changed_ exist before registry_ takes its
// data folder and change callback. changed_ counts every notification the registry sends, and
// context_ puts this registry in place of the bed's own.
class UserSkills : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "data" / "skills"; }
  void put(const std::string& name, const std::string& text) const {
    testing::write_file(folder() / name, text);
  }

  // Expects the handler to exist and to answer before invoke_handler returns. When it does not,
  // the failures are recorded and a failing Answer is returned, so the test goes on instead of
  // reading an empty optional.
  Answer call(const std::string& name, Json args = Json::object()) {
    std::optional<Answer> answer;
    bool known = commands_.invoke_handler(
        context_, commands::Call{name, std::move(args), "main", [&](Answer a) { answer = std::move(a); }});
    EXPECT_TRUE(known) << name;
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(Answer(fail("pas de réponse")));
  }

  // Custom entries of the registry's current list, in list order, so the tests check both which
  // files were taken and how they were sorted.
  std::vector<std::string> user_ids() const {
    std::vector<std::string> ids;
    for (const auto& s : *registry_.skill_registry()) {
      if (s.custom) ids.push_back(s.id);
    }
    return ids;
  }

  testing::TempDir dir_;
  std::atomic<int> changed_{0};
  SkillRegistry registry_{dir_ / "data", [this] { ++changed_; }};
  testing::CommandBed bed_;
  commands::Context context_{.settings = bed_.settings, .runtime = bed_.runtime, .engine = bed_.engine,
                             .stats = bed_.stats, .skills = registry_, .autostart = bed_.autostart};
  commands::Registry commands_ = commands::build_registry();
};

// Reloading with no folder still notifies once, lists only the built-ins and does not create the
// folder. The dump pins the field order and values of one built-in, including a null icon and
// custom false.
TEST_F(UserSkills, WithoutAFolderTheEightBuiltInsInOrder) {
  registry_.reload_skills();
  EXPECT_EQ(changed_, 1);
  Answer list = call("list_skills");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 8u);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"corriger", "clarifier", "diplomate", "raccourcir",
                                           "repondre", "resumer", "notes-email", "commenter"}));
  EXPECT_EQ(dump_json((*list)[4]),
            R"j({"id":"repondre","title":"Répondre à cet email","description":"Rédige la )j"
            R"j(réponse, selon ta consigne.","needsText":true,"ask":"Que veux-tu répondre ? )j"
            R"j((facultatif)","showDiff":false,"newText":true,"icon":null,"custom":false})j");
  EXPECT_FALSE(fs::exists(folder()));
}

// Only b, a, B and sans-icones are expected, so a missing "icons" is tolerated. Each other entry
// carries one thing the reader leaves out: another extension, an empty stem, a trailing ".tmp", no
// "rules", text after the object, a repeated key, a non-UTF-8 name, deep nesting, or being a
// directory, a FIFO or a symbolic link.
TEST_F(UserSkills, ReloadTakesOnlyRegularJsonFilesSortedByBytes) {
  const std::string good = dump_json(draft_json("Bonne"));
  put("b.json", good);
  put("a.json", good);
  put("B.json", good);
  put("notes.txt", good);
  put(".json", good);
  put("skill.json.123.0.tmp", good);
  Json no_icons = draft_json("Sans icônes");
  no_icons.erase("icons");
  put("sans-icones.json", dump_json(no_icons));
  Json no_rules = draft_json("Sans règles");
  no_rules.erase("rules");
  put("sans-regles.json", dump_json(no_rules));
  put("suite.json", good + " []");
  put("double.json", R"({"title":"a","title":"b","description":"","icon":"","needsText":true,)"
                     R"("newText":false,"rules":["r"]})");
  put("latin1-\xe9.json", good);
  Json deep = draft_json("Profonde");
  deep.erase("rules");
  const std::string deep_text = dump_json(deep);
  put("profonde.json", deep_text.substr(0, deep_text.size() - 1) + R"(,"rules":)" + testing::nested_arrays() + "}");
  fs::create_directories(folder() / "dossier.json");
  ASSERT_EQ(::mkfifo((folder() / "tube.json").c_str(), 0600), 0);
  testing::write_file(dir_ / "ailleurs.json", good);
  fs::create_symlink(dir_ / "ailleurs.json", folder() / "lien.json");

  registry_.reload_skills();  // a FIFO opened for reading would hang here
  // Byte order puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(user_ids(), (std::vector<std::string>{"B", "a", "b", "sans-icones"}));
  SharedSkillList list = registry_.skill_registry();
  // Eight built-ins come first, then the four user skills, so index 9 is "a", right after "B".
  ASSERT_EQ(list->size(), 12u);
  const Skill& a = (*list)[9];
  EXPECT_EQ(a.title, "Bonne");
  EXPECT_EQ(a.icon, "idea");
  EXPECT_TRUE(a.custom && a.needs_text && a.detect_register);
}

// A hand-made file past the limits a page-made draft gets is cut to them, one past any sane
// size is not read, one named after a built-in skill is left out: the others still show.
TEST_F(UserSkills, HandMadeFilesAreHeldToTheDraftLimits) {
  // 20 << 20 gives a title of 20971520 bytes, which puts the whole file past the size the reader
  // accepts.
  put("a-enorme.json", dump_json(draft_json(std::string(20 << 20, 'x'))));
  std::vector<std::string> many_rules{std::string(300, 'r')};
  // The 300-character rule plus "règle 0" to "règle 29" makes 31 rules. Keeping twelve leaves the
  // long one and "règle 0" to "règle 10", which the checks below look for.
  for (int i = 0; i < 30; ++i) many_rules.push_back("règle " + std::to_string(i));
  // The two spaces on each side are trimmed before the cut, so the stored title is kTitleMax 'T's
  // with no space.
  Json long_one = draft_json("  " + std::string(60, 'T') + "  ", many_rules);
  long_one["description"] = std::string(500, 'd');
  long_one["ask"] = std::string(100, 'q');
  put("longue.json", dump_json(long_one));
  // A title of only spaces is empty once trimmed, and the file is left out.
  put("sans-titre.json", dump_json(draft_json("   ")));
  put("corriger.json", dump_json(draft_json("Fausse correction")));
  registry_.reload_skills();

  EXPECT_EQ(user_ids(), (std::vector<std::string>{"longue"}));
  Answer list = call("list_skills");
  ASSERT_TRUE(list);
  // Eight built-ins plus "longue". "corriger" appears once and is still the built-in.
  EXPECT_EQ(list->size(), 9u);
  std::map<std::string, int> ids;
  for (const auto& skill : *list) ++ids[skill["id"].get<std::string>()];
  EXPECT_EQ(ids["corriger"], 1);
  for (const Skill& skill : *registry_.skill_registry()) {
    if (skill.id == "corriger") {
      EXPECT_FALSE(skill.custom);
    }
    if (skill.id != "longue") continue;
    EXPECT_EQ(skill.title, std::string(kTitleMax, 'T'));
    EXPECT_EQ(skill.description, std::string(kDescriptionMax, 'd'));
    EXPECT_EQ(skill.ask, std::string(kAskMax, 'q'));
    // Each rule reaches the prompt on a line of its own, and the first is cut to kRuleMax
    // characters.
    EXPECT_NE(skill.prompt.find(std::string(kRuleMax, 'r') + "\n"), std::string::npos);
    EXPECT_NE(skill.prompt.find("- règle 10\n"), std::string::npos);
    EXPECT_EQ(skill.prompt.find("- règle 11\n"), std::string::npos) << "twelve rules at most";
  }
}

// A list taken before a reload keeps its eight entries after it, while a new call sees nine, x
// included.
TEST_F(UserSkills, ReadersKeepTheirSnapshot) {
  put("x.json", dump_json(draft_json("X")));
  // Before the first reload only the built-ins are listed, without reading the folder.
  SharedSkillList before = registry_.skill_registry();
  EXPECT_EQ(before->size(), 8u);
  registry_.reload_skills();
  EXPECT_EQ(before->size(), 8u);
  EXPECT_EQ(registry_.skill_registry()->size(), 9u);
}

TEST_F(UserSkills, CreateUpdateReadDeleteRoundTrip) {
  registry_.reload_skills();
  // Trimming, lowercasing, dropping accents and joining words with hyphens turns "  Répondre à un
  // client " into "repondre-a-un-client".
  Answer created = call("create_skill", {{"draft", draft_json("  Répondre à un client ")}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "repondre-a-un-client");
  // One notification comes from the reload and one from the create.
  EXPECT_EQ(changed_, 2);
  const fs::path file = folder() / "repondre-a-un-client.json";
  auto valid = validate_draft(*deserialize_draft(draft_json("  Répondre à un client ")));
  ASSERT_TRUE(valid);
  // The file holds exactly what write_skill_file makes of the validated draft, so a page-made
  // skill and a read-back file agree.
  EXPECT_EQ(testing::read_file(file), write_skill_file(*valid));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The created folder gets mode 0700, owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Answer list = call("list_skills");
  ASSERT_TRUE(list);
  // Eight built-ins, then the new skill at index 8, marked custom and carrying its draft icon.
  ASSERT_EQ(list->size(), 9u);
  EXPECT_EQ((*list)[8]["custom"], true);
  EXPECT_EQ((*list)[8]["icon"], "idea");

  Answer draft = call("skill_draft", {{"id", "repondre-a-un-client"}});
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(dump_json(*draft), dump_json(serialize_draft(*valid)));

  Answer updated = call("update_skill", {{"id", "repondre-a-un-client"},
                                         {"draft", draft_json("Tout autre titre", {"Autre"})}});
  ASSERT_TRUE(updated) << updated.error();
  // An update answers null and keeps the id even though the title changed, so the file name stays
  // the same.
  EXPECT_EQ(*updated, nullptr);
  EXPECT_EQ(user_ids(), std::vector<std::string>{"repondre-a-un-client"});
  EXPECT_EQ(registry_.skill_registry()->back().title, "Tout autre titre");
  EXPECT_EQ(parse_draft_json(testing::read_file(file))->rules, std::vector<std::string>{"Autre"});

  Answer deleted = call("delete_skill", {{"id", "repondre-a-un-client"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(user_ids().empty());
  // Reload, create, update and delete each notify once, for four in all.
  EXPECT_EQ(changed_, 4);
}

// Ids clash with a built-in, with skills created earlier in the loop and with a stray file that is
// not a skill. Each clash takes the next free suffix from "-2", and a title of only punctuation
// falls back to "skill".
TEST_F(UserSkills, IdentifiersAreMadeUnique) {
  registry_.reload_skills();
  put("rapport.json", "pas une skill");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Corriger", "corriger-2"},  // the built-in holds "corriger"
      {"Note", "note"},
      {"Note", "note-2"},
      {"NOTE !", "note-3"},
      {"Rapport", "rapport-2"},  // a stray file holds the name
      {"!!!", "skill"},
  };
  for (const auto& [title, id] : cases) {
    Answer created = call("create_skill", {{"draft", draft_json(title)}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, id) << title;
  }
  // The stray file keeps its bytes: a name held on disk is skipped, not overwritten.
  EXPECT_EQ(testing::read_file(folder() / "rapport.json"), "pas une skill");
  EXPECT_EQ(user_ids(), (std::vector<std::string>{"corriger-2", "note", "note-2", "note-3",
                                                  "rapport-2", "skill"}));
}

// Each id is refused by update, read and delete with the same texts, the disk snapshot is
// unchanged and no reload happens. The ids are a climb out with "..", an absolute path, an empty
// id, a built-in, an embedded NUL, a name with its extension, and a case that differs from the
// stored "mienne".
TEST_F(UserSkills, IdentifiersFromThePageNeverBecomePaths) {
  put("mienne.json", dump_json(draft_json("Mienne")));
  testing::write_file(dir_ / "data" / "x.json", dump_json(draft_json("Dehors")));
  testing::write_file(dir_ / "etc" / "x.json", dump_json(draft_json("Dehors")));
  registry_.reload_skills();
  const int reloads = changed_;
  const auto before = snapshot(dir_.path());
  const std::string absolute = (dir_ / "etc" / "x").string();
  // The length 7 keeps the NUL inside the string instead of ending it at "mienne".
  for (const std::string& id : {std::string("../x"), absolute, std::string(""),
                                std::string("corriger"), std::string("mienne\0", 7),
                                std::string("mienne.json"), std::string("Mienne")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("update_skill", {{"id", id}, {"draft", draft_json("Pirate")}}).error(),
              "Seules les skills que tu as créées peuvent être modifiées.");
    EXPECT_EQ(call("skill_draft", {{"id", id}}).error(),
              "Seules les skills que tu as créées peuvent être modifiées.");
    EXPECT_EQ(call("delete_skill", {{"id", id}}).error(),
              "Seules les skills que tu as créées peuvent être supprimées.");
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
  EXPECT_EQ(changed_, reloads);
}

// The registry still lists perdue and abimee because no reload followed the removal and the
// damage, so the handlers reach the files and report the error text. None of these failures
// notifies.
TEST_F(UserSkills, FailuresAnswerTheirTextAndDoNotReload) {
  put("perdue.json", dump_json(draft_json("Perdue")));
  put("abimee.json", dump_json(draft_json("Abîmée")));
  registry_.reload_skills();
  const int reloads = changed_;
  fs::remove(folder() / "perdue.json");
  testing::write_file(folder() / "abimee.json", "{");

  // A missing file gives "Skill introuvable : " followed by the system's message for the error.
  EXPECT_EQ(call("skill_draft", {{"id", "perdue"}}).error(),
            "Skill introuvable : No such file or directory");
  EXPECT_TRUE(call("skill_draft", {{"id", "abimee"}}).error().starts_with("Skill illisible : "));
  // Delete answers the bare system message, with no prefix.
  EXPECT_EQ(call("delete_skill", {{"id", "perdue"}}).error(), "No such file or directory");
  EXPECT_EQ(call("create_skill", {{"draft", draft_json(" ")}}).error(), "Donne un nom à ta skill.");
  EXPECT_EQ(call("create_skill", {{"draft", draft_json("T", {" "})}}).error(),
            "Ta skill a besoin d'au moins une règle.");
  EXPECT_EQ(call("update_skill", {{"id", "abimee"}, {"draft", draft_json("")}}).error(),
            "Donne un nom à ta skill.");
  EXPECT_EQ(changed_, reloads);
}

// The stored icon "inconnue" is not kept: skill_draft picks the icon and the eight offered again,
// here "translate" for a translation title.
TEST_F(UserSkills, SkillDraftChoosesTheIconsAgain) {
  Json stored = draft_json("Traduire en anglais", {"Garder le ton"});
  stored["icon"] = "inconnue";
  put("trad.json", dump_json(stored));
  registry_.reload_skills();
  Answer draft = call("skill_draft", {{"id", "trad"}});
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ((*draft)["icon"], "translate");
  EXPECT_EQ((*draft)["icons"].size(), 8u);
  EXPECT_EQ((*draft)["title"], "Traduire en anglais");
}

// Missing or wrongly typed arguments are refused with a text naming the argument, the command and
// the missing field, before the handler body touches the disk or reloads.
TEST_F(UserSkills, BadDraftArgumentsFailBeforeTheBody) {
  Json no_rules = draft_json("Titre");
  no_rules.erase("rules");
  std::string error = call("create_skill", {{"draft", no_rules}}).error();
  EXPECT_NE(error.find("« draft »"), std::string::npos) << error;
  EXPECT_NE(error.find("create_skill"), std::string::npos) << error;
  EXPECT_NE(error.find("« rules »"), std::string::npos) << error;
  error = call("update_skill", {{"id", "x"}, {"draft", "texte"}}).error();
  EXPECT_NE(error.find("« draft »"), std::string::npos) << error;
  error = call("update_skill", {{"draft", draft_json("T")}}).error();
  EXPECT_NE(error.find("« id »"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(changed_, 0);
}

TEST_F(UserSkills, UnwritableFolderIsASaveError) {
  // A regular file where the skills folder should be makes the save fail with the save-error
  // prefix.
  testing::write_file(dir_ / "data" / "skills", "un fichier à la place du dossier");
  std::string error = call("create_skill", {{"draft", draft_json("Titre")}}).error();
  EXPECT_TRUE(error.starts_with("Impossible d'enregistrer la skill : ")) << error;
}

TEST_F(UserSkills, ConcurrentReloadsAndReaders) {
  // Five user skills plus eight built-ins make 13.
  for (int i = 0; i < 5; ++i) put("s" + std::to_string(i) + ".json", dump_json(draft_json("S")));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto n = registry_.skill_registry()->size();
        // A reader may see the eight built-ins from before any reload or the full thirteen, never
        // a list in between.
        if (n != 8 && n != 13) ++bad;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) registry_.reload_skills();
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(registry_.skill_registry()->size(), 13u);
  // Two writers times twenty reloads, one notification each.
  EXPECT_EQ(changed_, 40);
}

}  // namespace
}  // namespace sorvel::skills
