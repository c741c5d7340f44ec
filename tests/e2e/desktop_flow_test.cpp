// Summon, popup placement and insertion on a real X server, over the fixture text application.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "commands/command_table.hpp"
#include "e2e/desktop_bed.hpp"
#include "e2e/desktop_gtk_windows.hpp"
#include "e2e/desktop_suite.hpp"
#include "e2e/picture_owner.hpp"
#include "e2e/slow_clipboard_owner.hpp"
#include "os/desktop.hpp"
#include "os/shortcuts.hpp"
#include "platform/x11/session.hpp"
#include "stats/stats.hpp"
#include "support/command_bed.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace sorvel::testing {
namespace {

using namespace std::chrono_literals;
using os::PopupMode;

std::string png_like(std::size_t n) {
  std::mt19937 gen(7);
  std::string out = "\x89PNG\r\n\x1a\n";
  while (out.size() < n) out.push_back(static_cast<char>(gen()));
  return out;
}

// The session's keyboard, counting the copies it is asked for.
class CountingKeyboard final : public platform::Keyboard {
 public:
  explicit CountingKeyboard(platform::Keyboard& real) : real_(real) {}
  std::vector<platform::WatchedKey> held_modifiers() override { return real_.held_modifiers(); }
  // Every summon that is not a double press waits for the modifiers once, right after it took
  // its start time.
  bool wait_modifiers_released(std::chrono::milliseconds bound) override {
    last_summon = std::chrono::steady_clock::now();
    ++summons;
    return real_.wait_modifiers_released(bound);
  }
  void release_held() override { real_.release_held(); }
  void send_chord(const platform::Chord& chord) override {
    if (chord == platform::Chord{.ctrl = true, .key = "c"}) ++copies;
    real_.send_chord(chord);
  }
  std::atomic<int> copies{0};
  std::atomic<int> summons{0};
  std::atomic<std::chrono::steady_clock::time_point> last_summon{};

 private:
  platform::Keyboard& real_;
};

// The session's clipboard, noting whether the bar was on screen when the copied text was read.
class WatchedClipboard final : public platform::Clipboard {
 public:
  WatchedClipboard(platform::Clipboard& real, std::function<bool()> bar_shown)
      : real_(real), bar_shown_(std::move(bar_shown)) {}
  std::uint64_t change_count() override { return real_.change_count(); }
  bool wait_changed(std::uint64_t seen, std::chrono::milliseconds bound) override {
    const int watch = ++watches;
    if (before_watch) before_watch(watch);
    return real_.wait_changed(seen, bound);
  }
  Result<std::string> read_text() override {
    shown_at_read = bar_shown_();
    return real_.read_text();
  }
  Result<platform::ClipboardTicket> write_text(const std::string& text) override { return real_.write_text(text); }
  std::optional<platform::ClipboardSnapshot> save() override { return real_.save(); }
  Result<platform::ClipboardTicket> restore(const platform::ClipboardSnapshot& snapshot) override {
    return real_.restore(snapshot);
  }
  std::uint64_t fetch_count() override { return real_.fetch_count(); }
  bool wait_fetched(platform::ClipboardTicket ticket, std::uint64_t after, std::chrono::milliseconds bound) override {
    return real_.wait_fetched(ticket, after, bound);
  }
  bool restore_if_held(platform::ClipboardTicket ticket, const platform::ClipboardSnapshot& snapshot) override {
    return real_.restore_if_held(ticket, snapshot);
  }
  void keep_beyond_process(platform::ClipboardTicket ticket) override { real_.keep_beyond_process(ticket); }
  void drop_saved() override { real_.drop_saved(); }
  std::atomic<bool> shown_at_read{false};
  std::atomic<int> watches{0};
  std::function<void(int watch)> before_watch;  // set before the summons it watches start

 private:
  platform::Clipboard& real_;
  std::function<bool()> bar_shown_;
};

class DesktopFlow : public DesktopSuite {
 protected:
  DesktopFlow()
      : windows_(*loop),
        keyboard_(session->keyboard()),
        clipboard_(session->clipboard(), [this] { return windows_.visible("popup"); }),
        desktop_({windows_, clipboard_, keyboard_, session->windows(),
                  session->monitors(), runtime_, [] { return session->composited(); },
                  [this] { return graphics_adapter_.load(); }}),
        shortcuts_(session->hot_keys(), [this] { desktop_.start_summon(); }) {}

  void SetUp() override { ASSERT_TRUE(shortcuts_.register_main_shortcut("Alt+K")); }
  void TearDown() override {
    runtime_.shutdown();
    (void)session->hot_keys().unregister_hot_key(*os::parse_shortcut("Alt+K"));
  }

  platform::WindowId popup() { return windows_.native_window("popup").value_or(0); }

  // Waits until the popup is on screen with this frame.
  void expect_popup_at(int x, int y, int width, int height) {
    bool placed = wait_until([&] {
      Geometry g = window_geometry(popup());
      return g.viewable && g.x == x && g.y == y && g.width == width && g.height == height;
    });
    Geometry g = window_geometry(popup());
    EXPECT_TRUE(placed) << "popup at " << g.x << "," << g.y << " " << g.width << "x" << g.height
                        << (g.viewable ? "" : " (hidden)") << ", expected " << x << "," << y << " "
                        << width << "x" << height;
  }

  // Presses the main shortcut (never within the double-press interval of the last press)
  // and returns what the page was sent.
  OrderedJson summon_with_shortcut() {
    std::this_thread::sleep_until(last_press_ + 650ms);
    std::size_t before = windows_.sent("sorvel-summon").size();
    run({"xdotool", "key", "alt+k"});
    last_press_ = std::chrono::steady_clock::now();
    EXPECT_TRUE(windows_.wait_sent("sorvel-summon", before + 1, 5s));
    auto sent = windows_.sent("sorvel-summon");
    return sent.empty() ? OrderedJson() : sent.back().payload;
  }

  TempDir dir_;
  std::chrono::steady_clock::time_point last_press_;
  platform::Runtime runtime_{2};
  std::atomic<bool> graphics_adapter_{false};
  GtkWindows windows_;
  CountingKeyboard keyboard_;
  WatchedClipboard clipboard_;
  os::Desktop desktop_;
  os::Shortcuts shortcuts_;
};

TEST_F(DesktopFlow, SummonOpensTheBarWithTheExactSelectionAndGivesTheClipboardBack) {
  const std::string image = png_like(400 * 1024);
  set_clipboard(image, "image/png");
  FixtureApp app(dir_.path(), {.text = "  Bonjour, l'été  \nsuite", .select_from = 0, .select_to = 18});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));

  OrderedJson payload = summon_with_shortcut();
  EXPECT_EQ(dump_json(payload), R"({"text":"  Bonjour, l'été  ","canInsert":true,"missingPermission":null})");
  EXPECT_EQ(desktop_.foreground_window(), app.window());
  // The popup is shown while the copied text settles, before the page hears of the summon,
  // and takes the keyboard.
  EXPECT_TRUE(clipboard_.shown_at_read.load());
  auto glass = windows_.sent("sorvel-glass");
  ASSERT_EQ(glass.size(), 1u);
  EXPECT_EQ(glass[0].payload, false);
  EXPECT_TRUE(windows_.visible("popup"));
  expect_popup_at(324, 364, 632, 420);
  EXPECT_TRUE(wait_until([&] { return active_window() == popup(); }));
  // The user's clipboard, an image, is back whole.
  EXPECT_NE(clipboard_targets().find("image/png"), std::string::npos);
  EXPECT_TRUE(clipboard_bytes("image/png") == image);
  EXPECT_EQ(app.buffer(), "  Bonjour, l'été  \nsuite") << "the application's text was touched";
}

// A picture program encodes each picture form when asked: a 3840x2160 screenshot takes it a
// good while, and is the user's clipboard all the same.
TEST_F(DesktopFlow, ALargePictureFromAProgramThatEncodesItWhenAskedComesBack) {
  PictureOwner owner(dir_.path(), 3840, 2160);
  FixtureApp app(dir_.path(), {.text = "légende", .select_from = 0, .select_to = 7});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  OrderedJson payload = summon_with_shortcut();
  EXPECT_EQ(payload["text"], "légende");
  EXPECT_FALSE(payload.contains("notice")) << dump_json(payload);
  EXPECT_NE(clipboard_targets().find("image/png"), std::string::npos) << clipboard_targets();
  EXPECT_TRUE(owner.same_picture(clipboard_bytes("image/png"))) << "the picture came back changed";
}

// An owner whose text comes in pieces too slowly for the summon: the bar opens in bounded time
// and says that the clipboard now holds the selection.
TEST_F(DesktopFlow, AClipboardTooSlowToSaveIsReportedInTheBar) {
  SlowClipboardOwner owner({.text = std::string(1 << 20, 'p'), .piece = 64 << 10, .per_piece = 900ms});
  owner.take();
  FixtureApp app(dir_.path(), {.text = "choisi", .select_from = 0, .select_to = 6});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  std::this_thread::sleep_until(last_press_ + 650ms);
  run({"xdotool", "key", "alt+k"});
  last_press_ = std::chrono::steady_clock::now();
  ASSERT_TRUE(windows_.wait_sent("sorvel-summon", 1, 30s));
  EXPECT_LT(owner.text_bytes_sent(), std::size_t{1} << 20) << "the summon waited for the whole slow text";
  OrderedJson payload = windows_.sent("sorvel-summon").back().payload;
  EXPECT_EQ(payload["text"], "choisi");
  EXPECT_EQ(payload["notice"],
            "Ton presse-papiers n'a pas pu être gardé : il contient maintenant ta sélection.");
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "choisi");
}

TEST_F(DesktopFlow, BlankOrUncopiedSelectionsGiveNoText) {
  struct Case {
    const char* name;
    FixtureOptions app;
    bool copies;
  };
  const Case cases[] = {
      {"three spaces", {.text = "a   b", .select_from = 1, .select_to = 4}, true},
      {"copy ignored", {.text = "du texte", .select_from = 0, .select_to = 8, .ignore_copy = true}, false},
      {"nothing selected", {.text = "du texte", .select_from = 2, .select_to = 2}, false},
  };
  const std::string image = png_like(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_clipboard(image, "image/png");
    const std::string targets = clipboard_targets();
    FixtureApp app(dir_.path(), c.app);
    ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
    const int copies_before = keyboard_.copies.load();
    OrderedJson payload = summon_with_shortcut();
    EXPECT_TRUE(payload["text"].is_null()) << dump_json(payload);
    if (!c.copies) {
      EXPECT_EQ(keyboard_.copies.load() - copies_before, 2) << "gave up before both watches";
      // Nothing copied: the clipboard was never touched, not even given back.
      EXPECT_EQ(clipboard_targets(), targets);
    }
    EXPECT_TRUE(clipboard_bytes("image/png") == image);
    app.close();
  }
}

TEST_F(DesktopFlow, ASelectionTooLargeForThePageOpensTheBarWithoutText) {
  set_clipboard("d'avant", "UTF8_STRING");
  windows_.refuse_above = 2000;  // the page's bound, made small
  const std::string text(3000, 'a');
  FixtureApp app(dir_.path(), {.text = text, .select_from = 0, .select_to = 3000});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  OrderedJson payload = summon_with_shortcut();
  windows_.refuse_above = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(payload["text"].is_null()) << "the bar would show the previous selection";
  EXPECT_EQ(payload["notice"], "La sélection est trop longue pour sorvel.");
  EXPECT_TRUE(windows_.visible("popup"));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "d'avant");
}

TEST_F(DesktopFlow, OfTwoOverlappingSummonsTheNewerShowsItsTextAndTheClipboardComesBack) {
  set_clipboard("d'avant", "UTF8_STRING");
  FixtureApp slow(dir_.path(), {.text = "jamais copié", .select_from = 0, .select_to = 6, .ignore_copy = true,
                                .title = "lent"});
  ASSERT_TRUE(wait_until([&] { return active_window() == slow.window(); }));
  const int copies = keyboard_.copies.load();
  // The first summon's second watch lasts until the second summon has started, however long
  // the second application takes to come up.
  const int watches = clipboard_.watches.load();
  const int summons = keyboard_.summons.load();
  clipboard_.before_watch = [this, watches, summons](int watch) {
    if (watch == watches + 2) wait_until([&] { return keyboard_.summons.load() == summons + 2; }, 20s);
  };
  desktop_.start_summon();
  // Both of its copies went to the slow application; it now waits on its second watch.
  ASSERT_TRUE(wait_until([&] { return keyboard_.copies.load() == copies + 2; }));
  FixtureApp quick(dir_.path(), {.text = "deuxième texte", .select_from = 0, .select_to = 8, .title = "vif",
                                 .x = 500, .y = 300});
  ASSERT_TRUE(wait_until([&] { return active_window() == quick.window(); }));
  // Past the double-press interval, counted from the first summon's start.
  std::this_thread::sleep_until(keyboard_.last_summon.load() + 650ms);
  desktop_.start_summon();
  ASSERT_TRUE(wait_until([&] { return keyboard_.copies.load() >= copies + 3; }));
  ASSERT_TRUE(windows_.wait_sent("sorvel-summon", 1, 5s));
  ASSERT_TRUE(wait_until([&] { return runtime_.running_tasks() == 0; })) << "a summon never ended";
  // The older summon, overtaken, shows nothing.
  auto sent = windows_.sent("sorvel-summon");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.back().payload["text"], "deuxième") << "the bar shows another summon's text";
  EXPECT_EQ(desktop_.foreground_window(), quick.window());
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "d'avant");
}

TEST_F(DesktopFlow, KeysStillHeldAreReleasedBeforeTheCopy) {
  // Repeats come soon, as on a keyboard set for quick typing: the hold below repeats.
  Display* d = XOpenDisplay(nullptr);
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 100, 20);
  XSync(d, False);
  FixtureApp app(dir_.path(), {.text = "gardé", .select_from = 0, .select_to = 5});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  // Alt and K stay down: after 600 ms the flow lets go of them itself. Its Ctrl+C must reach the
  // application, and K, still held by the user, must not go on repeating into it once Alt is up.
  run({"xdotool", "keydown", "alt+k"});
  ASSERT_TRUE(wait_until([&] { return keyboard_.summons == 1; }));
  // A loaded machine: the event loop, which lets go of the grab each repeat of Alt+K takes
  // again, is held up past both of the flow's Ctrl+C.
  std::thread busy([] { loop->call([] { std::this_thread::sleep_for(1300ms); }); });
  busy.join();
  ASSERT_TRUE(windows_.wait_sent("sorvel-summon", 1, 5s));
  std::this_thread::sleep_for(500ms);  // the user's hold, past the summon
  run({"xdotool", "keyup", "k", "alt"});
  EXPECT_EQ(windows_.sent("sorvel-summon")[0].payload["text"], "gardé");
  EXPECT_EQ(app.buffer(), "gardé") << "the held key typed into the application";
  EXPECT_TRUE(session->keyboard().held_modifiers().empty());
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
  XCloseDisplay(d);
}

TEST_F(DesktopFlow, TwoQuickPressesOpenTheMainWindowInstead) {
  FixtureApp app(dir_.path(), {.text = "x", .select_from = 0, .select_to = 1});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  run({"xdotool", "key", "alt+k", "alt+k"});
  EXPECT_TRUE(wait_until([&] { return windows_.visible("main"); }));
  EXPECT_FALSE(windows_.visible("popup"));
  // The first press's capture shows nothing once the second press is seen; on a loaded machine
  // it may have ended before that press arrived (its bar then hidden by it), never after. A
  // third press summons again. (The wait is the double-press window and a margin: no summon
  // may come out of it.)
  const std::size_t before = windows_.sent("sorvel-summon").size();
  EXPECT_LE(before, 1u);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(windows_.sent("sorvel-summon").size(), before);
  EXPECT_FALSE(windows_.visible("popup"));
  run({"xdotool", "windowactivate", "--sync", std::to_string(app.window())});
  OrderedJson payload = summon_with_shortcut();
  EXPECT_EQ(payload["text"], "x");
  EXPECT_EQ(windows_.sent("sorvel-summon").size(), before + 1);
}

TEST_F(DesktopFlow, InsertionReplacesTheSelectionAndGivesTheClipboardBack) {
  set_clipboard("ancien presse-papiers", "UTF8_STRING");
  FixtureApp app(dir_.path(), {.text = "Il était une fois", .select_from = 3, .select_to = 8});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  EXPECT_EQ(summon_with_shortcut()["text"], "était");
  ASSERT_TRUE(wait_until([&] { return active_window() == popup(); }));

  auto pasted = desktop_.paste_text("a été ✓\nsur deux lignes", false);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(app.wait_buffer("Il a été ✓\nsur deux lignes une fois")) << app.buffer();
  EXPECT_FALSE(windows_.visible("popup"));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "ancien presse-papiers");

  // Kept on the clipboard when the page asks; the empty text is pasted too.
  ASSERT_TRUE(desktop_.paste_text("", false));
  ASSERT_TRUE(desktop_.paste_text(" !", true));
  EXPECT_TRUE(app.wait_buffer("Il a été ✓\nsur deux lignes ! une fois")) << app.buffer();
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), " !");
}

TEST_F(DesktopFlow, InsertResultAnswersOnceTheTextIsInTheApplication) {
  FixtureApp app(dir_.path(), {.text = "avant", .select_from = 0, .select_to = 5});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  summon_with_shortcut();
  testing::CommandBed bed;
  commands::Context context{.settings = bed.settings, .runtime = runtime_, .engine = bed.engine,
                            .stats = bed.stats, .skills = bed.skills, .autostart = bed.autostart,
                            .desktop = &desktop_};
  commands::Registry registry = commands::build_registry();
  auto insert = [&](Json args) {
    std::promise<commands::Answer> answered;
    registry.invoke_handler(context, {"insert_result", std::move(args), "popup",
                                      [&](commands::Answer a) { answered.set_value(std::move(a)); }});
    return answered.get_future().get();
  };
  auto answer = insert({{"text", "après"}, {"keepInClipboard", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(app.buffer(), "après") << "answered before the paste was done";

  auto missing = insert({{"keepInClipboard", true}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("text"), std::string::npos);
  EXPECT_EQ(app.buffer(), "après");

  app.close();
  auto refused = insert({{"text", "x"}, {"keepInClipboard", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "La fenêtre où tu écrivais a été fermée : le texte est resté dans le presse-papiers.");
}

TEST_F(DesktopFlow, HidePopupShowsAPendingMilestoneAndOpenMainSwapsTheWindows) {
  FixtureApp app(dir_.path(), {.text = "x", .select_from = 0, .select_to = 1});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  summon_with_shortcut();
  ASSERT_TRUE(windows_.visible("popup"));

  // The tenth use is a milestone; its toast waits for the bar to go.
  platform::KvStores stores(dir_ / "stats");
  testing::write_file(dir_ / "stats" / "stats.json",
                      R"({"days": {}, "lifetime": {"count": 9, "texts": 9, "firstDay": 20000}})");
  stats::Stats stats(
      stores, [&](std::string_view label, std::string_view event, OrderedJson payload) { windows_.emit(label, event, payload); },
      [&] { desktop_.show_popup(PopupMode::Toast); });
  stats.record_usage(stats::Rewrite{"corriger", 3}, true);
  ASSERT_TRUE(stats.pending_milestone());

  testing::CommandBed bed;
  commands::Context context{.settings = bed.settings, .runtime = runtime_, .engine = bed.engine,
                            .stats = stats, .skills = bed.skills, .autostart = bed.autostart,
                            .desktop = &desktop_};
  commands::Registry registry = commands::build_registry();
  auto call = [&](const char* name) {
    std::promise<commands::Answer> answered;
    registry.invoke_handler(context, {name, Json::object(), "popup",
                                      [&](commands::Answer a) { answered.set_value(std::move(a)); }});
    return answered.get_future().get();
  };
  ASSERT_TRUE(call("hide_popup"));
  ASSERT_EQ(windows_.sent("sorvel-toast").size(), 1u);
  EXPECT_EQ(windows_.sent("sorvel-toast")[0].payload["count"], 10);
  EXPECT_TRUE(wait_until([&] { return windows_.visible("popup"); })) << "the toast is not shown";
  EXPECT_TRUE(desktop_.take_toast_shown());
  EXPECT_FALSE(stats.pending_milestone());
  // Shown once: a second hide shows nothing more.
  ASSERT_TRUE(call("hide_popup"));
  EXPECT_EQ(windows_.sent("sorvel-toast").size(), 1u);
  EXPECT_FALSE(windows_.visible("popup"));

  desktop_.show_popup(PopupMode::Summon);
  ASSERT_TRUE(call("open_main"));
  EXPECT_TRUE(wait_until([&] { return windows_.visible("main") && !windows_.visible("popup"); }));
}

TEST_F(DesktopFlow, InsertionIntoAWindowClosedMeanwhileIsRefused) {
  FixtureApp app(dir_.path(), {.text = "éphémère", .select_from = 0, .select_to = 3});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  summon_with_shortcut();
  app.close();
  auto pasted = desktop_.paste_text("perdu ?", false);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(),
            "La fenêtre où tu écrivais a été fermée : le texte est resté dans le presse-papiers.");
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "perdu ?");
  EXPECT_TRUE(windows_.visible("popup")) << "the bar, with its message, stays";
}

TEST_F(DesktopFlow, PopupSizePerModeAndAToastNeverTakesTheKeyboard) {
  FixtureApp app(dir_.path(), {.text = "x"});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  desktop_.remember_foreground_window();

  // Opaque (no compositor): 32 more each way, bottom edge 16 above the work area's bottom.
  desktop_.show_popup(PopupMode::Summon);
  expect_popup_at(324, 364, 632, 420);
  desktop_.show_popup(PopupMode::Dictation);
  expect_popup_at(324, 672, 632, 112);
  ASSERT_TRUE(desktop_.resize_bar(240));
  expect_popup_at(324, 512, 632, 272);

  ASSERT_TRUE(session->windows().activate(app.window()));
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  desktop_.show_popup(PopupMode::Toast);
  expect_popup_at(404, 688, 472, 96);
  // A focus that must not come has no event to wait for: the toast is watched a while.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(active_window(), app.window()) << "the toast took the keyboard";
  ASSERT_TRUE(desktop_.resize_bar(100));  // ignored while a toast shows
  expect_popup_at(404, 688, 472, 96);

  desktop_.show_popup(PopupMode::Summon);
  expect_popup_at(324, 512, 632, 272);
  EXPECT_TRUE(wait_until([&] { return active_window() == popup(); }));

  // Heights the page cannot mean: refused, or kept within the screen.
  EXPECT_FALSE(desktop_.resize_bar(std::nan("")));
  EXPECT_FALSE(desktop_.resize_bar(INFINITY));
  ASSERT_TRUE(desktop_.resize_bar(1e9));
  expect_popup_at(324, 0, 632, 832);
}

TEST_F(DesktopFlow, GlassNeedsACompositorAndAGraphicsAdapter) {
  FixtureApp app(dir_.path(), {.text = "x"});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  desktop_.remember_foreground_window();
  server->start_compositor();
  graphics_adapter_ = true;
  desktop_.show_popup(PopupMode::Summon);
  expect_popup_at(340, 396, 600, 388);
  EXPECT_TRUE(desktop_.bar_glass());
  EXPECT_EQ(windows_.sent("sorvel-glass").back().payload, true);

  // Transparency gone: opaque at once; the adapter is not asked again either way.
  server->stop_compositor();
  desktop_.show_popup(PopupMode::Summon);
  expect_popup_at(324, 364, 632, 420);
  EXPECT_FALSE(desktop_.bar_glass());
  EXPECT_EQ(windows_.sent("sorvel-glass").back().payload, false);
}

TEST_F(DesktopFlow, PopupGoesToTheMonitorOfTheRememberedWindowAboveItsDock) {
  // Two monitors side by side, and a dock 40 pixels high along the bottom.
  Display* d = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(d);
  for (auto [name, x] : {std::pair{"GAUCHE", 0}, std::pair{"DROITE", 640}}) {
    XRRMonitorInfo m{};
    m.name = XInternAtom(d, name, False);
    m.primary = x == 0;
    m.x = x;
    m.width = 640;
    m.height = 800;
    m.mwidth = 160;
    m.mheight = 200;
    XRRSetMonitor(d, root, &m);
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = False;
  Window dock = XCreateWindow(d, root, 0, 760, 1280, 40, 0, CopyFromParent, InputOutput,
                              CopyFromParent, 0, &attributes);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
  long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1279};
  XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  XMapWindow(d, dock);
  XSync(d, False);
  ASSERT_TRUE(wait_until([&] { return session->monitors().primary()->work_area.height == 760; }));

  FixtureApp app(dir_.path(), {.text = "droite", .x = 800, .y = 100});
  ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
  desktop_.remember_foreground_window();
  desktop_.show_popup(PopupMode::Summon);
  expect_popup_at(644, 324, 632, 420);

  XDestroyWindow(d, dock);
  XRRDeleteMonitor(d, root, XInternAtom(d, "GAUCHE", False));
  XRRDeleteMonitor(d, root, XInternAtom(d, "DROITE", False));
  XSync(d, False);
  XCloseDisplay(d);
  wait_until([&] { return session->monitors().primary()->work_area.height == 800; });
}

}  // namespace
}  // namespace sorvel::testing
