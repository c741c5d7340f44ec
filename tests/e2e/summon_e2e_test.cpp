// What the shortcuts and the summon must never do to the user's work, with the real program on
// the test bed's display: a press of a shortcut while one is recorded on the settings page, a
// summon over a terminal (xterm, and a terminal on the VTE widget), a second press of the main
// shortcut while the bar shows a run. Screenshots go to the build folder
// (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.hpp"
#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "fakes/chat_server.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FixtureApp;

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

const std::string kPage = "(document.getElementById('root')?.innerText ?? null)";
const std::string kResultBody = "document.querySelector('[data-testid=result-body]')?.textContent ?? null";

// The page's text once it holds `part`, or null.
std::string page_holding(const std::string& part) {
  return "(" + kPage + "?.includes(" + dump_json(Json(part)) + ") ? " + kPage + " : null)";
}

// Clicks the `index`-th button or tab whose text is `text`.
std::string click(const std::string& text, int index = 0) {
  return "(() => { const b = [...document.querySelectorAll('button,[role=tab]')].filter((e) => e.textContent.trim() === " +
         dump_json(Json(text)) + ")[" + std::to_string(index) + "]; if (!b) return null; b.click(); return true; })()";
}

bool main_shortcut_taken() { return testing::key_grabbed(XK_k, Mod1Mask); }

std::string stored(const AppUnderTest& app, const std::string& name) {
  fs::path file = app.home().path() / "data" / "io.sorvel.desktop" / "settings.json";
  if (!fs::exists(file)) return "";
  auto parsed = parse_json(testing::read_file(file));
  if (!parsed || !parsed->contains("settings") || !(*parsed)["settings"].is_object()) return "";
  return (*parsed)["settings"].value(name, "");
}

// The app started as by the session, answering from a scripted cloud, its main shortcut held.
void start_over_cloud(AppUnderTest& app, const fakes::ChatServer& cloud) {
  app.write_settings({{"engineMode", "remote"},
                      {"remoteUrl", cloud.base_url()},
                      {"remoteToken", "jeton-de-test"},
                      {"onboarded", true},
                      {"keepLocalReady", false}});
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually(main_shortcut_taken, 30s)) << "Alt+K n'est pas pris ; journal :\n" << app.log();
}

// The bar on screen with the keyboard; its window id.
std::string wait_bar(AppUnderTest& app) {
  std::vector<std::string> shown;
  EXPECT_TRUE(eventually([&] { return (shown = app.visible_windows()).size() == 1; }, 30s))
      << "la barre ne s'ouvre pas ; journal :\n" << app.log();
  if (shown.empty()) return "";
  EXPECT_TRUE(eventually([&] { return std::to_string(testing::active_window()) == shown.front(); }, 20s));
  return shown.front();
}

// A free request (one that names no skill) typed in the bar and sent.
void ask(AppUnderTest& app, const std::string& request) {
  EXPECT_EQ(app.wait_value("popup", "document.hasFocus() && document.activeElement?.tagName === 'TEXTAREA'"), true)
      << "le champ de la barre n'a pas le clavier";
  testing::run({"xdotool", "type", "--delay", "20", request});
  EXPECT_TRUE(app.wait_value("popup", page_holding(request), 10s).is_string())
      << app.probe({{"window", "popup"}, {"script", kPage}});
  key("Return");
}

TEST(SummonE2e, WhileAShortcutIsRecordedNeitherFiresAndSorvelsOwnChordsAreRefused) {
  AppUnderTest app;
  app.write_settings({{"onboarded", true}, {"keepLocalReady", false}, {"shortcut", "Alt+K"}, {"dictationShortcut", "Alt+M"}});
  app.start();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return (windows = app.visible_windows()).size() == 1; }, 30s)) << app.log();
  const std::string main = windows.front();
  ASSERT_TRUE(eventually(main_shortcut_taken, 30s)) << app.log();
  ASSERT_EQ(app.wait_value("main", click("Réglages"), 30s), true) << app.log();
  ASSERT_EQ(app.wait_value("main", click("Raccourcis")), true);

  struct Case {
    const char* keys;
    const char* refusal;
  };
  // The main shortcut pressed on the dictation's row reaches the recorder instead of
  // summoning (which would send Ctrl+C to the recorder); Ctrl+C itself cannot be taken.
  const Case cases[] = {
      {"alt+k", "Ce raccourci sert déjà à écrire, corriger, demander."},
      {"ctrl+c", "Ctrl+C sert à copier : choisis une autre combinaison."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_EQ(app.wait_value("main", click("Modifier", 1)), true);
    ASSERT_TRUE(app.wait_value("main", page_holding("Tape la combinaison")).is_string());
    EXPECT_TRUE(eventually([] { return !main_shortcut_taken(); })) << "Alt+K reste pris pendant l'enregistrement";
    testing::run({"xdotool", "windowactivate", "--sync", main});
    key(c.keys);
    EXPECT_TRUE(app.wait_value("main", page_holding(c.refusal)).is_string())
        << app.probe({{"window", "main"}, {"script", kPage}}) << app.log();
    app.screenshot(std::string("enregistrement-refuse-") + c.keys, main);
    EXPECT_EQ(stored(app, "dictationShortcut"), "Alt+M");
    EXPECT_EQ(app.visible_windows().size(), 1u) << "la barre s'est ouverte";
    EXPECT_TRUE(eventually(main_shortcut_taken)) << "Alt+K n'est pas repris après l'enregistrement";
  }
  EXPECT_TRUE(app.process().running()) << app.log();
}

// In a terminal Ctrl+C interrupts and never copies: the summon takes the line selected there
// from PRIMARY and the answer goes in with the terminal's own paste.
TEST(SummonE2e, OverATerminalNothingIsInterruptedTheSelectionIsTakenAndTheAnswerLandsThere) {
  fakes::ChatServer cloud;
  AppUnderTest app;
  start_over_cloud(app, cloud);

  testing::TempDir dir;
  const fs::path script = dir.path() / "terminal.sh";
  const fs::path interrupts = dir.path() / "interrupts";
  const fs::path received = dir.path() / "received";
  const fs::path ready = dir.path() / "ready";
  // A program that counts its interrupts and keeps every character typed or pasted into it,
  // as it comes (the terminal does not wait for a line).
  testing::write_file(script, "trap 'echo interruption >> " + interrupts.string() + "' INT\n"
                              "stty -icanon\n"
                              "printf 'ligne à reformuler\\n'\n"
                              ": > " + ready.string() + "\n"
                              "while true; do IFS= read -r -N 1 c && printf '%s' \"$c\" >> " + received.string() +
                              "; done\n");

  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"xterm", {"xterm", "-geometry", "80x10+40+40", "-e", "bash", script.string()}},
      {"xfce4-terminal",
       {"xfce4-terminal", "--disable-server", "--hide-menubar", "--hide-toolbar", "--geometry", "80x10+40+40", "-x",
        "bash", script.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {interrupts, received, ready}) fs::remove(f);
    const std::string answer = std::string("Ligne reformulée dans ") + c.name + ".";
    cloud.script({{.chunks = fakes::stream_of({"Ligne reformulée ", std::string("dans ") + c.name + "."})}});
    testing::set_clipboard("presse-papiers d'avant");

    testing::Process terminal(c.argv, true);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 30s)) << c.name << " ne démarre pas";
    unsigned long window = 0;
    ASSERT_TRUE(eventually([&] { return (window = testing::active_window()) != 0 && testing::window_geometry(window).viewable; }));
    // A word selected with a double click, as a user does: the terminal takes PRIMARY. (A
    // whole line would bring its line break, and the answer would take it too.)
    testing::run({"xdotool", "mousemove", "--window", std::to_string(window), "90", "8", "click", "--repeat", "2",
                  "--delay", "80", "1"});
    ASSERT_TRUE(eventually([] { return testing::run({"xclip", "-selection", "primary", "-o"}) == "reformuler"; }))
        << testing::run({"xclip", "-selection", "primary", "-o"});
    app.screenshot(std::string("terminal-") + c.name + "-selection");

    key("alt+k");
    const std::string popup = wait_bar(app);
    EXPECT_TRUE(app.wait_value("popup", page_holding("1 mot")).is_string())
        << "la barre n'a pas la ligne choisie : " << app.probe({{"window", "popup"}, {"script", kPage}});
    EXPECT_FALSE(fs::exists(interrupts)) << testing::read_file(interrupts);
    EXPECT_EQ(testing::clipboard_bytes("UTF8_STRING"), "presse-papiers d'avant") << "la sélection a été copiée dans le presse-papiers";
    app.screenshot(std::string("terminal-") + c.name + "-barre", popup);

    ask(app, "version pour anne");
    EXPECT_TRUE(app.wait_value("popup", page_holding("insérer"), 30s).is_string())
        << app.probe({{"window", "popup"}, {"script", kPage}});
    key("Return");
    EXPECT_TRUE(eventually([&] { return fs::exists(received) && testing::read_file(received) == answer; }))
        << (fs::exists(received) ? testing::read_file(received) : "rien reçu") << "\n" << app.log();
    app.screenshot(std::string("terminal-") + c.name + "-insere");
    EXPECT_FALSE(fs::exists(interrupts)) << testing::read_file(interrupts);
  }
  EXPECT_TRUE(app.process().running()) << app.log();
}

// A second press of the main shortcut while the bar shows a run, streaming or done, leaves the
// bar as it is: its answer then replaces the selection in the application, as the first press
// meant.
TEST(SummonE2e, ASecondPressKeepsTheBarItsRunAndWhereTheAnswerGoes) {
  fakes::ChatServer cloud;
  AppUnderTest app;
  start_over_cloud(app, cloud);
  testing::TempDir dir;

  const std::string before = "Chère Anne,\n";
  const std::string paragraph = "je t'écris pour te dire que la réunion est déplacée à jeudi.";
  const std::string after = "\nBonne journée";
  const std::vector<std::string> pieces = {"Je t'écris ", "pour te dire ", "que la réunion aura lieu jeudi."};
  std::string answer;
  for (const auto& p : pieces) answer += p;

  struct Case {
    const char* name;
    bool while_streaming;
  };
  const Case cases[] = {{"pendant-la-reponse", true}, {"apres-la-reponse", false}};
  std::chrono::steady_clock::time_point last_press{};
  double second_press = 0;  // ms since 1970, on the clock the program's probe reads
  // Never within the double-press interval of the press before.
  auto press_main = [&] {
    std::this_thread::sleep_until(last_press + 700ms);
    second_press = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    key("alt+k");
    last_press = std::chrono::steady_clock::now();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.script({{.chunks = fakes::stream_of(pieces), .pause_after = 2}});
    // The selection in characters.
    const int from = static_cast<int>(unicode::length(before));
    FixtureApp fixture(dir.path(), {.text = before + paragraph + after,
                                    .select_from = from,
                                    .select_to = from + static_cast<int>(unicode::length(paragraph)),
                                    .title = "Courrier"});
    ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }, 20s));

    press_main();
    const std::string popup = wait_bar(app);
    ASSERT_TRUE(app.wait_value("popup", page_holding("12 mots")).is_string())
        << app.probe({{"window", "popup"}, {"script", kPage}});
    ask(app, "version pour anne");
    ASSERT_TRUE(app.wait_value("popup", "(" + kResultBody + ")?.includes('pour te dire')", 30s).is_boolean());

    if (c.while_streaming) press_main();
    cloud.release();
    ASSERT_TRUE(app.wait_value("popup", page_holding("insérer"), 30s).is_string())
        << app.probe({{"window", "popup"}, {"script", kPage}});
    if (!c.while_streaming) press_main();

    // The bar still shows the whole answer and has the keyboard: Enter inserts it in place of
    // the paragraph.
    EXPECT_NE(text_of(app.wait_value("popup", kResultBody)).find(answer), std::string::npos)
        << app.probe({{"window", "popup"}, {"script", kPage}});
    EXPECT_EQ(std::to_string(testing::active_window()), popup);
    app.screenshot(std::string("second-appui-") + c.name, popup);
    key("Return");
    EXPECT_TRUE(fixture.wait_buffer(before + answer + after, 30s)) << fixture.buffer() << "\n" << app.log();
    EXPECT_TRUE(eventually([&] { return app.visible_windows().empty(); }));
    // The insertion waits for any copy under way: had the second press started a summon, it
    // would have told the bar before the answer went in.
    Json summoned = app.probe({{"window", "popup"}, {"sent", "sorvel-summon"}});
    EXPECT_LT(summoned.value("value", 0.0), second_press) << "la barre a été rappelée au second appui";
  }
  EXPECT_EQ(cloud.requests().size(), 2u);
  EXPECT_TRUE(app.process().running()) << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
