// Dictation from the user's side, with the real program on the test bed's display and sound
// server: a text application has the keyboard, the dictation shortcut is held down (then, in a
// second session, pressed briefly) while espeak-ng's French voice plays into a virtual
// microphone; the cloud service (a scripted double on loopback) transcribes the speech and
// puts the dictated line into shape; the text ends up typed in the application. A dictated
// text stays on the clipboard after its insertion, so that it can be pasted again. A
// screenshot of each step goes to the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "dictation/sound_bed.hpp"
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

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::run(argv);
}

// The popup's text once it holds every one of `parts`.
std::string page_with(const std::vector<std::string>& parts) {
  return "(() => { const t = document.getElementById('root')?.innerText ?? ''; return " + dump_json(Json(parts)) +
         ".every((p) => t.includes(p)) ? t : null; })()";
}
// The level meter's newest bar, once the voice lifts it well above silence.
const std::string kPage = "document.getElementById('root')?.innerText ?? null";
// Whether the overlay came to show every one of `parts`; else what it showed, and the log.
::testing::AssertionResult overlay_shows(AppUnderTest& app, const std::vector<std::string>& parts,
                                         std::chrono::milliseconds limit = 30s) {
  if (app.wait_value("popup", page_with(parts), limit).is_string()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << app.probe({{"window", "popup"}, {"script", kPage}}) << app.log();
}
const std::string kVoiceLevel =
    "(() => { const v = Number(document.querySelector('[role=meter]')?.getAttribute('aria-valuenow')); "
    "return v > 0.4 ? v : null; })()";

// The window's height once it is the one the overlay's panel asked for (its frame's margin
// included), as the page sees it.
const std::string kFitted =
    "(() => { const p = document.querySelector('.verre'), c = p?.parentElement; if (!c) return null; "
    "const s = getComputedStyle(c); const h = Math.ceil(p.getBoundingClientRect().height) + "
    "parseFloat(s.paddingTop) + parseFloat(s.paddingBottom); "
    "return Math.abs(innerHeight - h) < 1 ? innerHeight : null; })()";

// From now on, the page keeps a record of the window's height each time it or the page's text
// changes: the height, whether the window fits the overlay's panel (as in `kFitted`) and
// whether the text shows `text`. The record stays when the states it saw are gone.
std::string record_heights(const std::string& text) {
  return "(() => { if (window.__heights) return true; const seen = (window.__heights = []); const look = () => { "
         "const p = document.querySelector('.verre'), c = p?.parentElement; let f = false; if (c) { "
         "const s = getComputedStyle(c); f = Math.abs(innerHeight - (Math.ceil(p.getBoundingClientRect().height) + "
         "parseFloat(s.paddingTop) + parseFloat(s.paddingBottom))) < 1; } "
         "const t = (document.getElementById('root')?.innerText ?? '').includes(" + dump_json(Json(text)) + "); "
         "const last = seen[seen.length - 1]; "
         "if (!last || last.h !== innerHeight || last.f !== f || last.t !== t) seen.push({h: innerHeight, f, t}); }; "
         "look(); addEventListener('resize', look); new ResizeObserver(look).observe(document.documentElement); "
         "new MutationObserver(look).observe(document.documentElement, "
         "{subtree: true, childList: true, characterData: true}); return true; })()";
}

// What is said, what the cloud hears in it, and the line it gives back in shape.
struct Phrase {
  std::string spoken, heard, formatted;
};
const Phrase kHeld{"Bonjour, je vous écris pour confirmer notre rendez-vous de jeudi.",
                   "bonjour je vous écris pour confirmer notre rendez-vous de jeudi",
                   "Bonjour, je vous écris pour confirmer notre rendez-vous de jeudi."};
const Phrase kToggled{"Merci beaucoup et à bientôt.", "merci beaucoup et à bientôt",
                      "Merci beaucoup et à bientôt."};

fakes::ChatReply transcription_of(const Phrase& phrase) {
  return {.body = dump_json(Json{{"text", phrase.heard}})};
}

// The recording streams that the program holds open on the sound server.
int recordings() {
  const std::string out = testing::run_command("pactl list source-outputs").out;
  const std::string name = "application.name = \"sorvel\"";
  int count = 0;
  for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) ++count;
  return count;
}

// The status line once it shows the whole of `text`, wrapped on more lines than one and cut
// nowhere, in a window fitted to the overlay's panel: its height in pixels.
std::string status_shown_whole(const std::string& text) {
  return "(() => { const e = [...document.querySelectorAll('span[title]')].find((s) => s.title === " +
         dump_json(Json(text)) + "); if (!e || e.innerText !== e.title) return null; "
         "const r = e.getBoundingClientRect(), line = parseFloat(getComputedStyle(e).lineHeight); "
         "if (e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight || r.height < 1.5 * line) return null; "
         "const p = document.querySelector('.verre'), c = p.parentElement, s = getComputedStyle(c); "
         "const h = Math.ceil(p.getBoundingClientRect().height) + parseFloat(s.paddingTop) + parseFloat(s.paddingBottom); "
         "return Math.abs(innerHeight - h) < 1 && r.bottom <= innerHeight ? r.height : null; })()";
}

// Hold mode on the virtual microphone, the cloud double as the cloud, nothing made ready
// locally at start.
Json dictation_settings(const std::string& mode, const fakes::ChatServer& cloud,
                        const testing::VirtualMicrophone& microphone) {
  return {{"engineMode", mode},
          {"remoteUrl", cloud.base_url()},
          {"remoteToken", "jeton-de-test"},
          {"onboarded", true},
          {"keepLocalReady", false},
          {"microphone", microphone.id()},
          {"dictationHold", true}};
}

// Starts the program with these settings, and returns once its page is loaded and its
// dictation shortcut taken.
void start_program(AppUnderTest& app, const Json& settings) {
  app.write_settings(settings);
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_m, Mod1Mask); }, 30s))
      << "Alt+M n'est pas pris ; journal :\n" << app.log();
}

// The text application the user writes in: its caret after `kBefore`.
const std::string kBefore = "Notes : ";
testing::FixtureOptions notes() {
  return {.text = kBefore,
          .select_from = static_cast<int>(kBefore.size()),
          .select_to = static_cast<int>(kBefore.size()),
          .title = "Courrier",
          .x = 80,
          .y = 80};
}

// Whether the text application comes to have the keyboard (again, after the overlay).
bool has_keyboard(const FixtureApp& fixture) {
  return eventually([&] { return testing::active_window() == fixture.window(); }, 20s);
}

// Holds the dictation shortcut down; the popup's window once it shows.
std::string hold_dictation_shortcut(AppUnderTest& app) {
  xdotool({"keydown", "alt+m"});
  std::vector<std::string> shown;
  if (!eventually([&] { return (shown = app.visible_windows()).size() == 1; }, 30s)) {
    ADD_FAILURE() << "la fenêtre de dictée ne s'ouvre pas ; journal :\n" << app.log();
    return "";
  }
  return shown.front();
}

void release_dictation_shortcut() {
  xdotool({"keyup", "m"});
  xdotool({"keyup", "alt"});
}

TEST(DictationE2e, HeldThenToggledDictationTypesTheFormattedTextWhereTheUserWrites) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  ASSERT_TRUE(testing::sound_server_present()) << "pas de serveur de son : lancez ces tests dans scripts/test-bed.sh";
  testing::VirtualMicrophone microphone("dictee", "Micro du banc de test");
  ASSERT_TRUE(microphone.loaded());
  testing::TempDir sounds;
  testing::speak(kHeld.spoken, sounds / "tenu.wav");
  testing::speak(kToggled.spoken, sounds / "bref.wav");

  // Each segment gets its transcription; the first formatting holds its stream after one
  // piece, so the test sees the dictated text while it is put into shape.
  fakes::ChatServer cloud;
  cloud.script_transcriptions({transcription_of(kHeld), transcription_of(kToggled)});
  cloud.script({{.chunks = fakes::stream_of({"Bonjour, je vous écris ", "pour confirmer notre rendez-vous de jeudi."}),
                 .pause_after = 1},
                {.chunks = fakes::stream_of({kToggled.formatted})}});

  AppUnderTest app;
  testing::set_clipboard("ancien presse-papiers");
  ASSERT_NO_FATAL_FAILURE(start_program(app, dictation_settings("remote", cloud, microphone)));
  ASSERT_EQ(app.wait_value("popup", record_heights(kHeld.heard)), true);

  testing::TempDir fixture_dir;
  FixtureApp fixture(fixture_dir.path(), notes());
  ASSERT_TRUE(has_keyboard(fixture));

  // 1. Held: the overlay opens on the microphone, and the voice plays while the key is down.
  const std::string popup = hold_dictation_shortcut(app);
  ASSERT_FALSE(popup.empty());
  // Once this session's overlay names the microphone beside `hint`, the voice plays and lifts
  // the meter; back when it has been played.
  auto speak_into_overlay = [&](const std::string& hint, const fs::path& voice, const std::string& shot) {
    ASSERT_TRUE(overlay_shows(app, {"Micro : Micro du banc de test", hint}));
    microphone.play_in_background(voice);
    EXPECT_TRUE(app.wait_value("popup", kVoiceLevel, 30s).is_number()) << app.log();
    app.screenshot(shot, popup);
    microphone.wait_played();
  };
  // Held: the hint says that letting go inserts.
  speak_into_overlay("Relâche pour insérer", sounds / "tenu.wav", "dictee-1-tenue-ecoute");
  // The overlay's own height, not the one the window had before it reported it.
  ASSERT_TRUE(app.wait_value("popup", kFitted, 20s).is_number()) << app.log();
  release_dictation_shortcut();

  // 2. Released: the segment is transcribed, then its line is put into shape. The pause after
  // the voice may cut the segment before the key-up is handled, so the transcript alone can
  // show while the overlay still listens: wait for the released state beside it.
  Json shaping = app.wait_value("popup", page_with({kHeld.heard, "Insertion dès que le texte est prêt…"}), 60s);
  EXPECT_TRUE(shaping.is_string()) << app.probe({{"window", "popup"}, {"script", kPage}}) << app.log();
  app.screenshot("dictee-2-mise-en-forme", popup);
  std::vector<fakes::ChatRecord> requests;
  ASSERT_TRUE(eventually([&] { return (requests = cloud.requests()).size() == 2; }, 20s)) << requests.size() << app.log();
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions?language=fr");
  EXPECT_EQ(requests[0].authorization, "Bearer jeton-de-test");
  EXPECT_EQ(requests[0].content_type, "audio/wav");
  EXPECT_EQ(requests[0].body.substr(0, 4), "RIFF");
  // About as long as what was said: 16-bit samples at 16 kHz.
  EXPECT_GT(requests[0].body.size(), static_cast<std::size_t>(testing::duration(sounds / "tenu.wav") * 32000 * 0.5));
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_NE(requests[1].body.find("rendez-vous de jeudi"), std::string::npos) << requests[1].body;

  // 3. The text is typed where the user was writing, the overlay goes.
  cloud.release();
  EXPECT_TRUE(fixture.wait_buffer(kBefore + kHeld.formatted, 30s)) << fixture.buffer() << "\n" << app.log();
  // On the way, the window grew to show the transcript above the meter: taller, fitted to the
  // panel, than it was fitted to the listening overlay before the transcript came.
  const Json heights = app.wait_value("popup", "window.__heights");
  ASSERT_TRUE(heights.is_array()) << heights;
  std::size_t first_shown = 0;
  while (first_shown < heights.size() && heights[first_shown]["t"] != true) ++first_shown;
  std::optional<double> listening;
  for (std::size_t i = 0; i < first_shown; ++i) {
    if (heights[i]["f"] == true) listening = heights[i]["h"].get<double>();
  }
  ASSERT_TRUE(listening) << "never fitted before the transcript: " << heights;
  bool grew = false;
  for (std::size_t i = first_shown; i < heights.size(); ++i) {
    const Json& h = heights[i];
    grew = grew || (h["t"] == true && h["f"] == true && h["h"].get<double>() > *listening);
  }
  EXPECT_TRUE(grew) << heights;
  EXPECT_TRUE(eventually([&] { return app.visible_windows().empty(); }, 20s));
  EXPECT_TRUE(eventually([] { return testing::clipboard_bytes("UTF8_STRING") == kHeld.formatted; }, 20s))
      << testing::clipboard_bytes("UTF8_STRING");
  app.screenshot("dictee-3-inseree");

  // 4. A brief press: listening goes on without the key and ends on the silence after the voice.
  ASSERT_TRUE(has_keyboard(fixture));
  xdotool({"key", "--clearmodifiers", "Return"});
  ASSERT_TRUE(fixture.wait_buffer(kBefore + kHeld.formatted + "\n", 20s)) << fixture.buffer();
  xdotool({"key", "--clearmodifiers", "alt+m"});
  speak_into_overlay("Silence : fin de l'écoute", sounds / "bref.wav", "dictee-4-bref-ecoute");

  // 5. Nothing more is heard: the text is offered for reading, and Enter inserts it.
  EXPECT_TRUE(app.wait_value("popup", page_with({"Relis, retouche si besoin."}), 60s).is_string())
      << app.probe({{"window", "popup"}, {"script", kPage}}) << app.log();
  EXPECT_NE(app.log().find("dictée : silence, fin de l'écoute"), std::string::npos) << app.log();
  EXPECT_EQ(app.wait_value("popup", "document.querySelector('textarea')?.value ?? null"), kToggled.formatted);
  EXPECT_EQ(app.wait_value("popup", "document.activeElement?.tagName === 'TEXTAREA'"), true);
  app.screenshot("dictee-5-bref-pret", popup);
  xdotool({"key", "--clearmodifiers", "Return"});
  EXPECT_TRUE(fixture.wait_buffer(kBefore + kHeld.formatted + "\n" + kToggled.formatted, 30s))
      << fixture.buffer() << "\n" << app.log();
  EXPECT_TRUE(eventually([&] { return app.visible_windows().empty(); }, 20s));
  EXPECT_TRUE(eventually([] { return testing::clipboard_bytes("UTF8_STRING") == kToggled.formatted; }, 20s));
  app.screenshot("dictee-6-bref-insere");

  ASSERT_EQ((requests = cloud.requests()).size(), 4u);
  EXPECT_EQ(requests[2].path, "/v1/audio/transcriptions?language=fr");
  EXPECT_NE(requests[3].body.find("bientôt"), std::string::npos) << requests[3].body;
  EXPECT_TRUE(app.process().running()) << app.log();
}

// Automatic mode on a computer without the local model: the cloud takes over from the first
// segment, saying so. Then the cloud refuses a segment while the key is still held: the whole
// reason shows, and the overlay that closes by itself takes the microphone with it.
TEST(DictationE2e, AutomaticModeWithoutTheLocalModelDictatesOnTheCloud) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  ASSERT_TRUE(testing::sound_server_present()) << "pas de serveur de son : lancez ces tests dans scripts/test-bed.sh";
  testing::VirtualMicrophone microphone("auto", "Micro du banc de test");
  ASSERT_TRUE(microphone.loaded());
  testing::TempDir sounds;
  testing::speak(kHeld.spoken, sounds / "tenu.wav");

  const std::string refusal =
      "Le service de transcription a refusé ce segment : la durée d'écoute autorisée pour ce compte est "
      "dépassée aujourd'hui, réessaie demain ou passe à une offre plus grande.";
  fakes::ChatServer cloud;
  cloud.script_transcriptions(
      {transcription_of(kHeld), {.status = 400, .body = dump_json(Json{{"error", {{"message", refusal}}}})}});
  cloud.script({{.chunks = fakes::stream_of({kHeld.formatted})}});

  AppUnderTest app;
  ASSERT_NO_FATAL_FAILURE(start_program(app, dictation_settings("auto", cloud, microphone)));
  testing::TempDir fixture_dir;
  FixtureApp fixture(fixture_dir.path(), notes());
  ASSERT_TRUE(has_keyboard(fixture));

  // 1. The local model is not there: the overlay says that the cloud transcribes, and it does.
  const std::string popup = hold_dictation_shortcut(app);
  ASSERT_FALSE(popup.empty());
  ASSERT_TRUE(overlay_shows(
      app, {"Micro : Micro du banc de test", "Transcription par l'IA cloud, en France.", "IA cloud"}, 60s));
  microphone.play_in_background(sounds / "tenu.wav");
  EXPECT_TRUE(app.wait_value("popup", kVoiceLevel, 30s).is_number()) << app.log();
  app.screenshot("dictee-auto-1-cloud", popup);
  microphone.wait_played();
  release_dictation_shortcut();
  EXPECT_TRUE(fixture.wait_buffer(kBefore + kHeld.formatted, 60s)) << fixture.buffer() << "\n" << app.log();
  std::vector<fakes::ChatRecord> requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u) << app.log();
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions?language=fr");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_TRUE(eventually([&] { return app.visible_windows().empty(); }, 20s));
  EXPECT_EQ(recordings(), 0);

  // 2. Held again; the cloud refuses the segment. The reason shows whole, on several lines.
  ASSERT_TRUE(has_keyboard(fixture));
  ASSERT_FALSE(hold_dictation_shortcut(app).empty());
  ASSERT_TRUE(overlay_shows(app, {"Micro : Micro du banc de test", "Relâche pour insérer"}));
  EXPECT_EQ(recordings(), 1) << testing::run_command("pactl list source-outputs").out;
  microphone.play(sounds / "tenu.wav");
  EXPECT_TRUE(app.wait_value("popup", status_shown_whole(refusal), 60s).is_number())
      << app.probe({{"window", "popup"}, {"script", kPage}}) << app.log();
  app.screenshot("dictee-auto-2-erreur", popup);

  // 3. The overlay closes by itself while the key is still down: the microphone closes too.
  ASSERT_TRUE(eventually([&] { return app.visible_windows().empty(); }, 20s)) << app.log();
  EXPECT_TRUE(eventually([] { return recordings() == 0; }, 10s))
      << testing::run_command("pactl list source-outputs").out << app.log();
  release_dictation_shortcut();
  EXPECT_EQ(fixture.buffer(), kBefore + kHeld.formatted);
  EXPECT_TRUE(app.process().running()) << app.log();
}

// The sound server dies while the user holds the key and speaks: the overlay says that the
// microphone stopped, and once the server is back, the next dictation finds the microphone and
// types its text. The program and its microphone use a sound server of the test's own.
TEST(DictationE2e, TheSoundServerKilledDuringADictationAndBack) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  testing::TempDir sounds;
  testing::speak(kHeld.spoken, sounds / "tenu.wav");
  testing::PrivateSoundServer server(sounds / "serveur");
  ASSERT_TRUE(server.start());
  std::optional<testing::VirtualMicrophone> microphone;
  microphone.emplace("tue", "Micro du banc de test");
  ASSERT_TRUE(microphone->loaded());

  fakes::ChatServer cloud;
  cloud.script_transcriptions({transcription_of(kHeld)});
  cloud.script({{.chunks = fakes::stream_of({kHeld.formatted})}});
  AppUnderTest app;
  ASSERT_NO_FATAL_FAILURE(start_program(app, dictation_settings("remote", cloud, *microphone)));
  testing::TempDir fixture_dir;
  FixtureApp fixture(fixture_dir.path(), notes());
  ASSERT_TRUE(has_keyboard(fixture));

  // 1. Held, listening; the sound server is killed.
  const std::string popup = hold_dictation_shortcut(app);
  ASSERT_FALSE(popup.empty());
  ASSERT_TRUE(overlay_shows(app, {"Micro : Micro du banc de test", "Relâche pour insérer"}));
  server.kill();
  microphone.reset();  // its modules went with the server
  Json said = app.wait_value("popup", page_with({"Le micro s'est arrêté : "}), 30s);
  EXPECT_TRUE(said.is_string()) << app.probe({{"window", "popup"}, {"script", kPage}}) << app.log();
  EXPECT_EQ(said.get<std::string>().find("Rien entendu."), std::string::npos) << said;
  app.screenshot("dictee-serveur-de-son-arrete", popup);
  ASSERT_TRUE(eventually([&] { return app.visible_windows().empty(); }, 20s)) << app.log();
  release_dictation_shortcut();

  // 2. The server is back: the next dictation opens the microphone again and types its text.
  ASSERT_TRUE(server.start());
  testing::VirtualMicrophone back("tue", "Micro du banc de test");
  ASSERT_TRUE(back.loaded());
  ASSERT_TRUE(has_keyboard(fixture));
  ASSERT_FALSE(hold_dictation_shortcut(app).empty());
  ASSERT_TRUE(overlay_shows(app, {"Micro : Micro du banc de test", "Relâche pour insérer"}));
  back.play_in_background(sounds / "tenu.wav");
  EXPECT_TRUE(app.wait_value("popup", kVoiceLevel, 30s).is_number()) << app.log();
  back.wait_played();
  release_dictation_shortcut();
  EXPECT_TRUE(fixture.wait_buffer(kBefore + kHeld.formatted, 60s)) << fixture.buffer() << "\n" << app.log();
  EXPECT_TRUE(app.process().running()) << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
