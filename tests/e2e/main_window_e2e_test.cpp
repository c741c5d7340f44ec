// The dashboard with the real program: a later launch brings up the home page with the week's
// figures read from a prepared statistics file, then a skill described on the creation page,
// drafted by the cloud service (a scripted double on loopback), joins the popup's bar.
// Screenshots go to the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "fakes/chat_server.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::e2e {
namespace {

using testing::FixtureApp;

// A script that is the page's text once it holds every one of `parts`, else null.
std::string text_once(const std::vector<std::string>& parts) {
  std::string test = "(() => { const t = document.getElementById('root')?.innerText ?? '';";
  for (const auto& part : parts) test += " if (!t.includes(" + dump_json(Json(part)) + ")) return null;";
  return test + " return t; })()";
}

// Clicks the first button whose text (or accessible name) is `label`.
std::string click(const std::string& label) {
  return "(() => { const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
         dump_json(Json(label)) + " || b.getAttribute('aria-label') === " + dump_json(Json(label)) +
         "); if (!b || b.disabled) return null; b.click(); return true; })()";
}

// Types into the text area named `label` as the page's own handlers see typing.
std::string type_into(const std::string& label, const std::string& text) {
  return "(() => { const t = document.querySelector('textarea[aria-label=" + dump_json(Json(label)) +
         "]'); if (!t) return null; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "
         "'value').set.call(t, " + dump_json(Json(text)) +
         "); t.dispatchEvent(new Event('input', { bubbles: true })); return true; })()";
}

constexpr const char* kDraft =
    R"({"titre": "Relance ferme", "description": "Relance un service resté sans réponse",)"
    R"( "icones": ["email", "calendar"], "selection": true, "nouveau_texte": true, "question": null,)"
    R"( "regles": ["Reste courtois mais ferme.", "Rappelle la date de la première demande."]})";

void write_stats(AppUnderTest& app) {
  using namespace std::chrono;
  const auto today = duration_cast<days>(system_clock::now().time_since_epoch()).count();
  Json day = {{"texts", {{"corriger", 9}, {"resumer", 3}}}, {"dictations", 4}, {"local", 15},
              {"cloud", 1}, {"secondsSaved", 2700.0}};
  Json stats = {{"days", {{std::to_string(today), day}}},
                {"lifetime", {{"count", 16}, {"texts", 12}, {"dictations", 4}, {"firstDay", today},
                              {"secondsSaved", 2700.0}}}};
  testing::write_file(app.home() / "data" / "io.sorvel.desktop" / "stats.json", dump_json(stats));
}

TEST(MainWindowE2e, HomeShowsTheWeekAndADraftedSkillJoinsTheBar) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  fakes::ChatServer cloud;
  cloud.script({{.chunks = fakes::stream_of({"Voici :\n", kDraft})}});

  AppUnderTest app;
  app.write_settings({{"engineMode", "remote"},
                      {"remoteUrl", cloud.base_url()},
                      {"remoteToken", "jeton-de-test"},
                      {"onboarded", true},
                      {"keepLocalReady", false}});
  write_stats(app);
  app.start({"--au-demarrage"});
  app.wait_loaded("main");
  ASSERT_EQ(app.launch({}), 0);
  std::vector<std::string> shown;
  ASSERT_TRUE(eventually([&] { return (shown = app.visible_windows()).size() == 1; })) << app.log();
  const std::string window = shown.front();

  // 1. The home page: 45 minutes, 12 texts and 4 dictations, 15 of 16 uses on this computer.
  Json home = app.wait_value("main", text_once({"Bonjour", "≈ 45 min", "16", "94 %", "×9"}), 30s);
  EXPECT_FALSE(home.is_null()) << app.probe({{"window", "main"}, {"script", text_once({})}}) << app.log();
  app.screenshot("main-home", window);

  // 2. The creation page: the description, the cloud's draft, the save into the bar.
  ASSERT_EQ(app.wait_value("main", click("Skills")), true);
  ASSERT_EQ(app.wait_value("main", click("Créer une skill")), true);
  ASSERT_EQ(app.wait_value("main", type_into("Description de la skill",
                                              "Relance un service qui ne m'a pas répondu, fermement.")),
            true);
  ASSERT_EQ(app.wait_value("main", click("Comprendre")), true);
  EXPECT_FALSE(app.wait_value("main", text_once({"Relance ferme", "Touche dans ta barre"}), 30s).is_null())
      << app.log();
  app.screenshot("main-drafted", window);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_NE(cloud.requests()[0].body.find("Relance un service qui ne m'a pas répondu, fermement."), std::string::npos);
  ASSERT_EQ(app.wait_value("main", click("Ajouter à ma barre")), true);
  EXPECT_FALSE(app.wait_value("main", text_once({"Ta barre", "Relance ferme"}), 30s).is_null());
  app.screenshot("main-saved", window);

  // 3. The next summon, on a selected text, lists it in the bar at key 9.
  testing::TempDir fixture_dir;
  FixtureApp fixture(fixture_dir.path(), {.text = "Nous attendons votre retour.", .select_from = 0, .select_to = 28,
                                          .title = "Courrier", .x = 80, .y = 80});
  ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }, 20s));
  ASSERT_EQ(app.launch({"--correct"}), 0);
  const std::string options =
      "(() => { const o = [...document.querySelectorAll('[role=option]')].map((o) => o.textContent);"
      " return o.some((t) => t.includes('Relance ferme')) ? o : null; })()";
  Json listed = app.wait_value("popup", options, 30s);
  EXPECT_FALSE(listed.is_null()) << app.probe({{"window", "popup"}, {"script", text_once({})}}) << app.log();
  // Up opens the list for the screenshot.
  testing::run({"xdotool", "key", "--clearmodifiers", "Up"});
  app.wait_value("popup", "document.querySelector('[role=listbox]')?.getBoundingClientRect().height > 100", 10s);
  app.screenshot("main-next-summon");
  EXPECT_TRUE(app.process().running()) << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
