// Drafting a skill against the scripted cloud: the answers a model gives, read strictly, and
// the request the command sends.

#include "skills/drafting.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime.hpp"
#include "fakes/chat_server.hpp"
#include "llm/engine.hpp"
#include "settings/settings_store.hpp"
#include "skills/icon_table.hpp"
#include "skills/icons.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::skills {
namespace {

// Exercises draft_skill. It sends drafting_prompt and the trimmed user description to a scripted
// chat server and turns the model's answer into a validated Draft. The fixture points the settings
// at the fake server in Auto mode, and each draft call scripts one streamed reply before calling
// draft_skill, so every case reads exactly the answer it gives. An answer must hold one JSON
// object with keys such as titre and regles, optionally inside prose or a code fence; otherwise
// kNotUnderstood comes back. Missing keys take defaults, and validation and the icon choice then
// run on the result.
TEST(DraftingPrompt, TheInstructionsThenOneLinePerIcon) {
  const std::string prompt = drafting_prompt();
  // The first 1042 bytes are taken as the fixed instructions, and everything after them must be
  // icon lines.
  const std::string_view instructions = std::string_view(prompt).substr(0, 1042);
  EXPECT_TRUE(instructions.starts_with("Tu aides à créer une « skill » sorvel"));
  EXPECT_TRUE(instructions.ends_with("Réponds avec leurs noms exacts.\n"));
  std::size_t lines = 0;
  std::size_t bytes = instructions.size();
  for (const auto& entry : icon_table()) {
    const std::string line = "- " + std::string(entry.id) + " : " + std::string(entry.keywords) + "\n";
    // Each line must start exactly where the previous one ended, so the lines follow table order
    // with nothing between them; the final size check forbids anything after the last one.
    EXPECT_EQ(prompt.find(line), bytes) << entry.id;
    bytes += line.size();
    ++lines;
  }
  EXPECT_EQ(lines, 324u);
  EXPECT_EQ(prompt.size(), bytes);
}

class DraftSkillTest : public ::testing::Test {
 protected:
  DraftSkillTest() {
    dir_.use_as_xdg_home();
    EXPECT_TRUE(settings_.update_settings([&](settings::Settings& s) {
      s.engine_mode = settings::EngineMode::Auto;
      s.remote_url = cloud_.base_url();
      s.remote_token = "jeton";
    }));
  }
  ~DraftSkillTest() override {
    engine_.stop();
    runtime_.shutdown();
  }

  // Queues one reply that streams the whole answer, then runs draft_skill against the fixture's
  // settings, engine and runtime, so each call uses up its own scripted reply.
  Result<Draft> draft(std::string_view description, const std::string& answer) {
    cloud_.script({{.chunks = fakes::stream_of({answer})}});
    return draft_skill({settings_, engine_, runtime_, 16.0}, description);
  }

  // Members are built in declaration order. stores_ and secrets_ take paths under dir_, and
  // settings_ takes both of them, so this order must stay.
  testing::TempDir dir_;
  platform::KvStores stores_{dir_ / "data"};
  platform::SecretBox secrets_{dir_ / "secret.key"};
  settings::SettingsStore settings_{stores_, secrets_, settings::BuildDefaults{}};
  llm::Engine engine_;
  platform::Runtime runtime_{2};
  fakes::ChatServer cloud_;
};

constexpr const char* kDescription = "Relance un service qui n'a pas répondu";
// A full answer whose icone "chat" is not in icones; drafts built from it choose "invoice", the
// first entry of icones, over icone.
const std::string kClean =
    R"({"titre": "Relance ferme", "description": "Relance un service", "icones": ["invoice", "email"],)"
    R"( "icone": "chat", "selection": false, "nouveau_texte": true, "question": "Quelle date ?",)"
    R"( "regles": ["Reste courtois.", "Termine par une échéance."]})";

TEST_F(DraftSkillTest, TheAnswersOfAModel) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: a draft
    std::string icon;   // the chosen icon, "" for any icon of the table
  };
  // kNotUnderstood is copied into a std::string so the case table can hold it as the expected
  // error.
  const std::string nu(kNotUnderstood);
  // Two objects, a repeated key, a missing title, a mistyped value or no usable braces all give
  // kNotUnderstood. An object without rules is still read, then fails validation with its own
  // message. An unknown icon name is dropped rather than refused.
  const Case cases[] = {
      {"a clean object", kClean, "", "invoice"},
      {"text and a fenced block around it", "Voici ta skill :\n```json\n" + kClean + "\n```\nBonne relance !", "", "invoice"},
      {"a single icon when the list is empty", R"({"titre": "Relance", "icones": [], "icone": "chat", "regles": ["Court."]})", "", "chat"},
      {"an unknown icon", R"({"titre": "Relance", "icones": ["pas-une-icone"], "regles": ["Court."]})", "", ""},
      {"two objects", R"({"titre": "A", "regles": ["x"]} {"titre": "B", "regles": ["y"]})", nu, ""},
      {"a repeated key", R"({"titre": "A", "titre": "B", "regles": ["x"]})", nu, ""},
      {"no title", R"({"description": "Relance", "regles": ["x"]})", nu, ""},
      {"a value of another type", R"({"titre": "A", "selection": "oui", "regles": ["x"]})", nu, ""},
      {"a rule that is not a text", R"({"titre": "A", "regles": ["x", 3]})", nu, ""},
      {"braces the wrong way round", "} rien {", nu, ""},
      {"no braces", "Je ne peux pas.", nu, ""},
      {"no rule", R"({"titre": "A"})", "Ta skill a besoin d'au moins une règle.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drafted = draft(kDescription, c.answer);
    if (!c.error.empty()) {
      ASSERT_FALSE(drafted);
      EXPECT_EQ(drafted.error(), c.error);
      continue;
    }
    ASSERT_TRUE(drafted) << drafted.error();
    // Whatever the model proposed, the draft ends with kIconChoices known icons and the chosen
    // icon in front.
    EXPECT_EQ(drafted->icons.size(), kIconChoices);
    EXPECT_TRUE(std::ranges::all_of(drafted->icons, is_icon_id));
    EXPECT_EQ(drafted->icon, drafted->icons.front());
    if (!c.icon.empty()) {
      EXPECT_EQ(drafted->icon, c.icon);
    }
  }
}

TEST_F(DraftSkillTest, TheObjectBecomesADraftWithTheDefaultsOfMissingKeys) {
  auto full = draft(kDescription, kClean);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->title, "Relance ferme");
  EXPECT_EQ(full->description, "Relance un service");
  EXPECT_EQ(std::vector(full->icons.begin(), full->icons.begin() + 2), (std::vector<std::string>{"invoice", "email"}));
  EXPECT_FALSE(full->needs_text);
  EXPECT_TRUE(full->new_text);
  EXPECT_EQ(full->ask, "Quelle date ?");
  EXPECT_EQ(full->rules, (std::vector<std::string>{"Reste courtois.", "Termine par une échéance."}));

  // With only titre and regles present, needs_text defaults to true, new_text to false, ask to
  // none and the description to empty.
  auto bare = draft(kDescription, R"({"titre": "Résumer", "regles": ["Court."]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->needs_text);
  EXPECT_FALSE(bare->new_text);
  EXPECT_EQ(bare->ask, std::nullopt);
  EXPECT_EQ(bare->description, "");
}

// The system message is drafting_prompt itself and the user message is the description after
// trimming; temperature and max_tokens are fixed values of the request.
TEST_F(DraftSkillTest, AsksWithThePromptAndTheTrimmedDescription) {
  ASSERT_TRUE(draft("  Relance un service qui n'a pas répondu \n", kClean));
  const Json body = parse_json(cloud_.requests().at(0).body).value();
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], drafting_prompt());
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", kDescription}}));
  EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
  EXPECT_EQ(body["max_tokens"], 700);
}

// Length is counted in code points after trimming. Nine letters inside spaces fail before any
// request reaches the server, while ten "é", twenty bytes, pass.
TEST_F(DraftSkillTest, CountsTheDescriptionInCharactersAfterTrimming) {
  auto nine = draft("   neuflettr  ", kClean);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), kDescriptionTooShort);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(draft("éééééééééé", kClean));
}

}  // namespace
}  // namespace sorvel::skills
