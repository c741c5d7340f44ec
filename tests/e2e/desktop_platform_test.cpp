// The X11 desktop services on a real X server: hot keys, clipboard, windows and monitors.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "e2e/clipboard_manager.hpp"
#include "e2e/desktop_bed.hpp"
#include "e2e/desktop_suite.hpp"
#include "e2e/slow_clipboard_owner.hpp"
#include "os/shortcuts.hpp"
#include "platform/tray.hpp"
#include "platform/x11/session.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace sorvel::testing {
namespace {

using namespace std::chrono_literals;
using platform::KeyState;
namespace fs = std::filesystem;

class DesktopPlatform : public DesktopSuite {
 protected:
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run(args);
  }

  TempDir dir_;
};

struct Counter {
  std::atomic<int> presses{0}, releases{0};
  platform::HotKeyHandler handler() {
    return [this](KeyState s) { ++(s == KeyState::Pressed ? presses : releases); };
  }
};

TEST_F(DesktopPlatform, HotKeyFiresWithLockKeysAndStopsWhenUnregistered) {
  auto& keys = session->hot_keys();
  Counter k, sentinel;
  auto alt_k = *os::parse_shortcut("Alt+K");
  auto alt_l = *os::parse_shortcut("Alt+L");
  ASSERT_TRUE(keys.register_hot_key(alt_k, k.handler()));
  ASSERT_TRUE(keys.register_hot_key(alt_l, sentinel.handler()));

  xdotool({"key", "alt+k"});
  ASSERT_TRUE(wait_until([&] { return k.releases == 1; }));
  EXPECT_EQ(k.presses, 1);

  for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
    SCOPED_TRACE(lock);
    int before = k.presses;
    xdotool({"key", lock});
    xdotool({"key", "alt+k"});
    xdotool({"key", lock});
    EXPECT_TRUE(wait_until([&] { return k.presses == before + 1; })) << "a lock key hides the shortcut";
  }

  // Other combinations of the same key are not ours.
  int before = k.presses;
  xdotool({"key", "ctrl+k", "alt+shift+k", "alt+l"});
  ASSERT_TRUE(wait_until([&] { return sentinel.presses == 1; }));
  EXPECT_EQ(k.presses, before);

  ASSERT_TRUE(keys.unregister_hot_key(alt_k));
  xdotool({"key", "alt+k", "alt+l"});
  ASSERT_TRUE(wait_until([&] { return sentinel.presses == 2; }));
  EXPECT_EQ(k.presses, before);
  EXPECT_FALSE(keys.unregister_hot_key(alt_k)) << "unregistering twice";
  ASSERT_TRUE(keys.unregister_hot_key(alt_l));
}

TEST_F(DesktopPlatform, HeldHotKeyGivesOnePressAndOneRelease) {
  // A short repeat delay so that the hold below repeats many times.
  Display* d = XOpenDisplay(nullptr);
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 100, 20);
  XSync(d, False);
  Counter m;
  auto alt_m = *os::parse_shortcut("Alt+M");
  ASSERT_TRUE(session->hot_keys().register_hot_key(alt_m, m.handler()));
  xdotool({"keydown", "alt+m"});
  std::this_thread::sleep_for(2s);  // the hold under test
  // The modifier goes up first: the release is matched by its key alone.
  xdotool({"keyup", "alt"});
  xdotool({"keyup", "m"});
  ASSERT_TRUE(wait_until([&] { return m.releases == 1; }));
  EXPECT_EQ(m.presses, 1);
  ASSERT_TRUE(session->hot_keys().unregister_hot_key(alt_m));
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
  XCloseDisplay(d);
}

// A keyboard notice while a hot key is held (another keyboard typing, a layout set again)
// grabs the keys again; the held one stays where it was, and its release still comes.
TEST_F(DesktopPlatform, AKeyboardNoticeDuringAHoldKeepsItsRelease) {
  auto& keys = session->hot_keys();
  std::atomic<int> regrabs{0};
  keys.set_keyboard_change_handler([&](const std::vector<platform::RefusedHotKey>&) { ++regrabs; });
  std::shared_ptr<void> restore(nullptr, [&](void*) { keys.set_keyboard_change_handler(nullptr); });
  Counter m;
  auto alt_m = *os::parse_shortcut("Alt+M");
  ASSERT_TRUE(keys.register_hot_key(alt_m, m.handler()));
  xdotool({"keydown", "alt+m"});
  ASSERT_TRUE(wait_until([&] { return m.presses == 1; }));
  const int before = regrabs.load();
  run({"setxkbmap", "-layout", "us"});
  ASSERT_TRUE(wait_until([&] { return regrabs.load() > before; }));
  xdotool({"keyup", "alt"});
  xdotool({"keyup", "m"});
  EXPECT_TRUE(wait_until([&] { return m.releases == 1; })) << "the release of the held key was lost";
  EXPECT_EQ(m.presses, 1);
  ASSERT_TRUE(keys.unregister_hot_key(alt_m));
}

TEST_F(DesktopPlatform, AHotKeyThatLetsTheKeyboardGoStillCountsPressesRight) {
  Display* d = XOpenDisplay(nullptr);
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 100, 20);
  XSync(d, False);
  auto& keys = session->hot_keys();
  Counter k, sentinel;
  auto alt_k = *os::parse_shortcut("Alt+K");
  auto alt_l = *os::parse_shortcut("Alt+L");
  ASSERT_TRUE(keys.register_hot_key(alt_k, [&](KeyState s) {
    if (s == KeyState::Pressed) keys.release_keyboard();
    k.handler()(s);
  }));
  ASSERT_TRUE(keys.register_hot_key(alt_l, sentinel.handler()));
  // Two quick presses are two presses, though their releases went to another window.
  xdotool({"key", "--delay", "1", "alt+k", "alt+k"});
  EXPECT_TRUE(wait_until([&] { return k.presses == 2; }));
  // A long hold repeats, yet stays one press. (The hold is what is tested: its length lets the
  // key repeat some twenty times.)
  xdotool({"keydown", "alt+k"});
  std::this_thread::sleep_for(500ms);
  xdotool({"keyup", "k", "alt"});
  xdotool({"key", "alt+k", "alt+l"});
  // Events come in order: a press counted from the repeats would come before the sentinel's.
  ASSERT_TRUE(wait_until([&] { return sentinel.presses == 1; }));
  EXPECT_EQ(k.presses, 4);
  // Press and release sent at once: the release reaches us before the hold is let go.
  for (int i = 0; i < 2; ++i) {
    for (bool down : {true, false}) {
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_L), down, 0);
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_k), down, 0);
    }
    XFlush(d);
    EXPECT_TRUE(wait_until([&] { return k.presses == 5 + i; })) << "an instant tap was lost";
  }
  EXPECT_EQ(k.releases, 0) << "the releases went to the focused window";
  ASSERT_TRUE(keys.unregister_hot_key(alt_k));
  ASSERT_TRUE(keys.unregister_hot_key(alt_l));
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
  XCloseDisplay(d);
}

TEST_F(DesktopPlatform, CombinationHeldByAnotherClientIsRefusedAndTheOldOneKeepsWorking) {
  Display* other = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  std::atomic<int> summons{0};
  os::Shortcuts shortcuts(session->hot_keys(), [&] { ++summons; });
  ASSERT_TRUE(shortcuts.register_main_shortcut("Alt+K"));

  auto taken = shortcuts.change_shortcut("Alt+K", "Alt+J", &os::Shortcuts::register_main_shortcut);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            "Raccourci indisponible (peut-être déjà pris par une autre application) : la "
            "combinaison est déjà réservée par un autre programme");
  auto dictation = shortcuts.register_dictation_shortcut("alt + j");
  ASSERT_FALSE(dictation);
  EXPECT_EQ(dictation.error().rfind("Raccourci de dictée indisponible (peut-être déjà pris par une autre application) : ", 0), 0u);

  auto invalid = shortcuts.change_shortcut("Alt+K", "Ctrl+Alt+K", &os::Shortcuts::register_main_shortcut);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Ctrl+Alt correspond à AltGr sur un clavier français : choisis une autre combinaison.");

  xdotool({"key", "alt+k"});
  EXPECT_TRUE(wait_until([&] { return summons == 1; })) << "the former shortcut stopped working";

  // Once the other program lets go, the combination can be ours.
  XUngrabKey(other, XKeysymToKeycode(other, XK_j), Mod1Mask, root);
  XSync(other, False);
  ASSERT_TRUE(shortcuts.change_shortcut("Alt+K", "Alt+J", &os::Shortcuts::register_main_shortcut));
  Counter sentinel;
  auto alt_l = *os::parse_shortcut("Alt+L");
  ASSERT_TRUE(session->hot_keys().register_hot_key(alt_l, sentinel.handler()));
  xdotool({"key", "alt+k", "alt+j", "alt+l"});
  // Events come in order: both summons, if Alt+K still gave one, come before the sentinel's.
  ASSERT_TRUE(wait_until([&] { return sentinel.presses == 1; }));
  EXPECT_EQ(summons, 2) << "Alt+K still summons after the change";
  XCloseDisplay(other);
  ASSERT_TRUE(session->hot_keys().unregister_hot_key(*os::parse_shortcut("Alt+J")));
  ASSERT_TRUE(session->hot_keys().unregister_hot_key(alt_l));
}

// While a shortcut is recorded the hot keys hold no key, so their presses reach the recorder;
// a registration meanwhile is checked as usual and holds its key once the pause ends.
TEST_F(DesktopPlatform, PausedHotKeysHoldNoKeyAndComeBackWhenThePauseEnds) {
  auto& keys = session->hot_keys();
  Counter k, l;
  auto alt_k = *os::parse_shortcut("Alt+K");
  auto alt_l = *os::parse_shortcut("Alt+L");
  ASSERT_TRUE(keys.register_hot_key(alt_k, k.handler()));
  ASSERT_TRUE(key_grabbed(XK_k, Mod1Mask));

  keys.set_paused(true);
  EXPECT_FALSE(key_grabbed(XK_k, Mod1Mask));
  xdotool({"key", "alt+k"});
  ASSERT_TRUE(keys.register_hot_key(alt_l, l.handler()));
  EXPECT_FALSE(key_grabbed(XK_l, Mod1Mask));
  // Refused as ever when another program holds the combination.
  Display* other = XOpenDisplay(nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  EXPECT_FALSE(keys.register_hot_key(*os::parse_shortcut("Alt+J"), Counter{}.handler()));
  XCloseDisplay(other);

  keys.set_paused(false);
  EXPECT_TRUE(key_grabbed(XK_k, Mod1Mask));
  EXPECT_TRUE(key_grabbed(XK_l, Mod1Mask));
  xdotool({"key", "alt+k", "alt+l"});
  ASSERT_TRUE(wait_until([&] { return l.presses == 1; }));
  EXPECT_EQ(k.presses, 1) << "the press made while paused fired";
  ASSERT_TRUE(keys.unregister_hot_key(alt_k));
  ASSERT_TRUE(keys.unregister_hot_key(alt_l));
}

// The layout under the hot keys: a letter on the key that types it, any other key at its place,
// both grabbed again when the layout changes while they are registered.
TEST_F(DesktopPlatform, ALayoutChangeMovesLettersKeepsPlacesAndReportsWhatItCannotGrab) {
  auto& keys = session->hot_keys();
  std::mutex mutex;
  std::vector<std::vector<platform::RefusedHotKey>> changes;
  keys.set_keyboard_change_handler([&](const std::vector<platform::RefusedHotKey>& refused) {
    std::lock_guard lock(mutex);
    changes.push_back(refused);
  });
  // Whatever fails below, the later tests find the US layout and no handler of this one.
  std::shared_ptr<void> restore(nullptr, [&](void*) {
    keys.set_keyboard_change_handler(nullptr);
    run({"setxkbmap", "-layout", "us"});
  });
  auto changed_to = [&](const char* layout) {
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = changes.size();
    }
    run({"setxkbmap", "-layout", layout});
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return changes.size() > seen;
    })) << layout;
    std::lock_guard lock(mutex);
    return changes.empty() ? std::vector<platform::RefusedHotKey>{} : changes.back();
  };
  EXPECT_TRUE(changed_to("us").empty());

  // Another program holds Alt on the key that types "a" on a US keyboard, "q" on a French one.
  Display* other = XOpenDisplay(nullptr);
  const int us_a = XKeysymToKeycode(other, XK_a);
  XGrabKey(other, us_a, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  Counter q, z, semicolon, quote;
  const auto alt_q = *os::parse_shortcut("Alt+Q"), alt_z = *os::parse_shortcut("Alt+Z"),
             alt_semicolon = *os::parse_shortcut("Alt+Semicolon"), alt_quote = *os::parse_shortcut("Alt+Quote");
  ASSERT_TRUE(keys.register_hot_key(alt_q, q.handler()));
  ASSERT_TRUE(keys.register_hot_key(alt_z, z.handler()));
  ASSERT_TRUE(keys.register_hot_key(alt_semicolon, semicolon.handler()));
  xdotool({"key", "alt+q", "alt+z", "alt+semicolon"});
  ASSERT_TRUE(wait_until([&] { return semicolon.presses == 1; }));
  EXPECT_EQ(q.presses, 1);
  EXPECT_EQ(z.presses, 1);

  // French: Z moves to the top row, the place of ";" now types "m"; Q would go to the key the
  // other program holds.
  auto refused = changed_to("fr");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].key, alt_q);
  EXPECT_EQ(refused[0].reason, "la combinaison est déjà réservée par un autre programme");
  // Registered now, on a French keyboard: the key that types "ù".
  ASSERT_TRUE(keys.register_hot_key(alt_quote, quote.handler()));
  xdotool({"key", "alt+z", "alt+m", "alt+w", "alt+a", "alt+ugrave"});
  ASSERT_TRUE(wait_until([&] { return quote.presses == 1; }));
  EXPECT_EQ(z.presses, 2) << "Alt+Z stays on the key of its US place";
  EXPECT_EQ(semicolon.presses, 2) << "Alt+Semicolon left the place right of L";
  EXPECT_EQ(q.presses, 1);

  // Back to US: the refused one is grabbed again, the others are back at their US keys.
  XUngrabKey(other, us_a, Mod1Mask, DefaultRootWindow(other));
  XCloseDisplay(other);
  EXPECT_TRUE(changed_to("us").empty());
  xdotool({"key", "alt+q", "alt+z", "alt+semicolon", "alt+apostrophe"});
  ASSERT_TRUE(wait_until([&] { return quote.presses == 2; }));
  EXPECT_EQ(q.presses, 2);
  EXPECT_EQ(z.presses, 3);
  EXPECT_EQ(semicolon.presses, 3);

  for (const auto& key : {alt_q, alt_z, alt_semicolon, alt_quote}) EXPECT_TRUE(keys.unregister_hot_key(key));
}

// ---------------------------------------------------------------- clipboard

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void clear_clipboard() {
  Display* d = XOpenDisplay(nullptr);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST_F(DesktopPlatform, EmptyClipboardHasNothingToSave) {
  clear_clipboard();
  auto& clipboard = session->clipboard();
  EXPECT_FALSE(clipboard.save().has_value());
  EXPECT_FALSE(clipboard.read_text().has_value());
}

TEST_F(DesktopPlatform, WrittenTextIsServedToOtherPrograms) {
  auto& clipboard = session->clipboard();
  const std::string text = "Été à Noël\nligne deux ✓ \u2028 fin";
  ASSERT_TRUE(clipboard.write_text(text));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), text);
  EXPECT_EQ(clipboard_bytes("text/plain;charset=utf-8"), text);
  EXPECT_NE(clipboard_targets().find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(clipboard.read_text().value_or(""), text);

  // A text too large for one request goes in pieces.
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(clipboard.write_text(big));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING").size(), big.size());

  ASSERT_TRUE(clipboard.write_text("Noël"));
  EXPECT_EQ(clipboard_bytes("STRING"), "No\xebl") << "the Latin-1 form";
}

TEST_F(DesktopPlatform, AWaitForAClipboardChangeEndsWithTheChange) {
  auto& clipboard = session->clipboard();
  const auto seen = clipboard.change_count();
  EXPECT_FALSE(clipboard.wait_changed(seen, 50ms)) << "nobody copied";
  std::thread copier([] { set_clipboard("copié", "UTF8_STRING"); });
  EXPECT_TRUE(clipboard.wait_changed(seen, 5s)) << "another program copied meanwhile";
  copier.join();
  EXPECT_TRUE(clipboard.wait_changed(seen, 0ms)) << "a change before the wait counts at once";
}

TEST_F(DesktopPlatform, WholeContentIsSavedAndGivenBackByteForByte) {
  auto& clipboard = session->clipboard();
  for (std::size_t size : {std::size_t{5000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string image = random_bytes(size);
    auto before = clipboard.change_count();
    set_clipboard(image, "image/png");
    EXPECT_TRUE(wait_until([&] { return clipboard.change_count() > before; }));

    auto snapshot = clipboard.save();
    ASSERT_TRUE(snapshot);
    auto it = std::find_if(snapshot->entries.begin(), snapshot->entries.end(),
                           [](const auto& e) { return e.target == "image/png"; });
    ASSERT_NE(it, snapshot->entries.end());
    EXPECT_TRUE(it->data == image);

    ASSERT_TRUE(clipboard.write_text("autre chose"));
    ASSERT_TRUE(clipboard.restore(*snapshot));
    EXPECT_TRUE(clipboard_bytes("image/png") == image);
    EXPECT_NE(clipboard_targets().find("image/png"), std::string::npos);
  }
}

// An owner that takes 400 ms for each of its 8 pictures: the save keeps its text and its
// first picture, and asks for none of the other encodings of that picture, instead of holding
// a summon for the time of all eight.
TEST_F(DesktopPlatform, ASlowOwnersTextAndBestPictureAreKeptAndItsOtherEncodingsLeftOut) {
  auto& clipboard = session->clipboard();
  SlowClipboardOwner owner("texte du lent", 8, 400ms);
  auto before = clipboard.change_count();
  owner.take();
  ASSERT_TRUE(wait_until([&] { return clipboard.change_count() > before; }));

  auto snapshot = clipboard.save();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->cut_short);
  ASSERT_EQ(snapshot->entries.size(), 2u);
  EXPECT_EQ(snapshot->entries[0].target, "UTF8_STRING");
  EXPECT_EQ(snapshot->entries[0].data, "texte du lent");
  EXPECT_EQ(snapshot->entries[1].target, SlowClipboardOwner::image_form(0));
  EXPECT_EQ(snapshot->entries[1].data, "pixels");
  EXPECT_EQ(owner.image_requests(), 1) << "the save asked for other encodings of the picture";

  // What was kept comes back whole, and only that is offered.
  ASSERT_TRUE(clipboard.write_text("autre chose"));
  ASSERT_TRUE(clipboard.restore(*snapshot));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "texte du lent");
  EXPECT_EQ(clipboard_bytes(SlowClipboardOwner::image_form(0)), "pixels");
  EXPECT_EQ(clipboard_targets().find(SlowClipboardOwner::image_form(1)), std::string::npos);
}

// A save ends within its bound however slow the owner; an owner slow to answer but done in
// that time keeps its text, one whose text never comes whole in it is told apart.
TEST_F(DesktopPlatform, ASaveOfASlowOwnerKeepsWhatComesInTimeAndSaysWhenTheTextDidNot) {
  auto& clipboard = session->clipboard();
  const std::string pieces_text(1 << 20, 'p');
  struct Case {
    const char* name;
    SlowOwnerOptions owner;
    bool kept;
  };
  const Case cases[] = {
      {"1.2 s before each answer", {.text = "répond lentement", .per_answer = 1200ms}, true},
      {"1 MiB in pieces every 0.9 s", {.text = pieces_text, .piece = 64 << 10, .per_piece = 900ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowClipboardOwner owner(c.owner);
    auto before = clipboard.change_count();
    owner.take();
    ASSERT_TRUE(wait_until([&] { return clipboard.change_count() > before; }));
    auto snapshot = clipboard.save();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->cut_short, !c.kept);
    auto text = std::find_if(snapshot->entries.begin(), snapshot->entries.end(),
                             [](const auto& e) { return e.target == "UTF8_STRING"; });
    if (c.kept) {
      ASSERT_NE(text, snapshot->entries.end());
      EXPECT_TRUE(text->data == c.owner.text);
    } else {
      EXPECT_EQ(text, snapshot->entries.end()) << "a text cut short was kept";
    }
  }
}

TEST_F(DesktopPlatform, FormerContentComesBackOnlyWhileTheTextIsOurs) {
  auto& clipboard = session->clipboard();
  set_clipboard("avant", "UTF8_STRING");
  ASSERT_EQ(clipboard.read_text().value_or(""), "avant");
  auto former = clipboard.save();
  ASSERT_TRUE(former);

  auto ticket = clipboard.write_text("après");
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(clipboard.wait_fetched(*ticket, 0, 50ms)) << "nobody fetched it yet";
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "après");
  EXPECT_TRUE(clipboard.wait_fetched(*ticket, 0, 3s));
  // Only fetches after the count taken are waited for.
  EXPECT_FALSE(clipboard.wait_fetched(*ticket, clipboard.fetch_count(), 50ms));
  EXPECT_TRUE(clipboard.restore_if_held(*ticket, *former));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "avant");

  // The user copies something new before the paste was fetched: that newer content wins.
  ticket = clipboard.write_text("collé");
  ASSERT_TRUE(ticket);
  set_clipboard("copié ensuite", "UTF8_STRING");
  // The wait ends with the clipboard taken, long before its bound.
  auto waited = std::async(std::launch::async, [&] { return clipboard.wait_fetched(*ticket, 0, 1h); });
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "waited although the clipboard was gone";
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(clipboard.restore_if_held(*ticket, *former));
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "copié ensuite");
}

// A session that ends while it holds the clipboard hands its content to the clipboard
// manager, which then keeps it; one whose content was taken by another program asks nothing.
TEST_F(DesktopPlatform, TheClipboardManagerKeepsWhatTheEndingSessionHeld) {
  ClipboardManagerStandIn manager;
  auto open = [] {
    auto opened = platform::X11Session::open();
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  };
  std::unique_ptr<platform::X11Session> ending = loop->call(open);
  ASSERT_TRUE(ending);
  ASSERT_TRUE(loop->call([&] { return ending->clipboard().write_text("gardé après la fin").has_value(); }));
  loop->call([&] { ending.reset(); });
  EXPECT_EQ(manager.requests(), 1);
  EXPECT_EQ(manager.saved_text().value_or("(rien)"), "gardé après la fin");

  ending = loop->call(open);
  ASSERT_TRUE(ending);
  auto& clipboard = ending->clipboard();
  auto ticket = loop->call([&] { return clipboard.write_text("repris ensuite"); });
  ASSERT_TRUE(ticket);
  set_clipboard("copié par un autre", "UTF8_STRING");
  // Once it has heard that it lost the clipboard, a wait on its content ends unfetched.
  EXPECT_FALSE(clipboard.wait_fetched(*ticket, clipboard.fetch_count(), 5s));
  loop->call([&] { ending.reset(); });
  EXPECT_EQ(manager.requests(), 1) << "asked to keep what another program holds";
}

// A holder that is slow to start (a loaded machine, a first summon right after login): the
// content given back meanwhile is held by the session, then handed to the holder once it is
// ready, so that the session's end no longer takes it away.
TEST_F(DesktopPlatform, ContentGivenBackBeforeTheHolderIsReadyGoesToItOnceItIs) {
  const char* real = std::getenv("SORVEL_CLIPBOARD_HOLDER");
  ASSERT_NE(real, nullptr);
  const std::filesystem::path slow = dir_.path() / "slow-holder";
  write_file(slow, std::string("#!/bin/sh\n/bin/sleep 6\nexec '") + real + "'\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  std::unique_ptr<platform::X11Session> ending = loop->call([&] {
    auto opened = platform::X11Session::open(slow);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  });
  ASSERT_TRUE(ending);
  auto& clipboard = ending->clipboard();
  set_clipboard("à garder", "UTF8_STRING");
  auto saved = clipboard.save();  // no holder ready to keep it yet
  ASSERT_TRUE(saved);
  set_clipboard("la sélection copiée", "UTF8_STRING");
  ASSERT_TRUE(clipboard.restore(*saved));
  Display* d = XOpenDisplay(nullptr);
  const Atom selection = XInternAtom(d, "CLIPBOARD", False);
  const Window ours = XGetSelectionOwner(d, selection);
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "à garder");
  EXPECT_TRUE(wait_until([&] { return XGetSelectionOwner(d, selection) != ours; }, 60s))
      << "still held by the session alone";
  XCloseDisplay(d);
  loop->call([&] { ending.reset(); });
  EXPECT_EQ(clipboard_bytes("UTF8_STRING"), "à garder");
  set_clipboard("copié ensuite", "UTF8_STRING");  // the holder leaves
}

// ---------------------------------------------------------------- keyboard

TEST_F(DesktopPlatform, HeldKeysAreSeenAndReleased) {
  auto& keyboard = session->keyboard();
  EXPECT_TRUE(keyboard.held_modifiers().empty());
  xdotool({"keydown", "shift", "alt", "k"});
  using platform::WatchedKey;
  EXPECT_EQ(keyboard.held_modifiers(), (std::vector<WatchedKey>{WatchedKey::Shift, WatchedKey::Alt}));
  keyboard.release_held();
  Display* d = XOpenDisplay(nullptr);
  const unsigned k = XKeysymToKeycode(d, XK_k);
  auto k_down = [&] {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return ((keys[k / 8] >> (k % 8)) & 1) != 0;
  };
  EXPECT_TRUE(wait_until([&] { return keyboard.held_modifiers().empty() && !k_down(); }));
  XCloseDisplay(d);
}

TEST_F(DesktopPlatform, TheModifierWaitEndsWhenTheKeysGoUp) {
  auto& keyboard = session->keyboard();
  EXPECT_TRUE(keyboard.wait_modifiers_released(0ms)) << "nothing held";
  xdotool({"keydown", "ctrl"});
  EXPECT_FALSE(keyboard.wait_modifiers_released(100ms)) << "held for the whole wait";
  // Let go of by another program while the wait runs.
  std::thread later([] { xdotool({"keyup", "ctrl"}); });
  EXPECT_TRUE(keyboard.wait_modifiers_released(20s));
  later.join();
  EXPECT_TRUE(keyboard.held_modifiers().empty());
}

// ---------------------------------------------------------------- windows and monitors

TEST_F(DesktopPlatform, ForegroundWindowIsFoundBroughtBackAndForgottenWhenClosed) {
  auto& windows = session->windows();
  FixtureApp first(dir_.path(), {.text = "un", .title = "premier", .x = 50, .y = 60});
  ASSERT_TRUE(wait_until([&] { return windows.active_window() == first.window(); }));
  auto rect = windows.window_rect(first.window());
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 400);
  EXPECT_EQ(rect->height, 300);

  FixtureApp second(dir_.path(), {.text = "deux", .title = "second", .x = 600, .y = 300});
  ASSERT_TRUE(wait_until([&] { return windows.active_window() == second.window(); }));
  EXPECT_TRUE(windows.activate(first.window()));
  EXPECT_TRUE(wait_until([&] { return active_window() == first.window(); }));

  first.close();
  EXPECT_TRUE(wait_until([&] { return !windows.window_exists(first.window()); }));
  EXPECT_FALSE(windows.window_rect(first.window()));
  EXPECT_FALSE(windows.activate(first.window()));
}

// A terminal's selection is in PRIMARY, owned through a hidden window of the program that
// holds the text (toolkits do so): the window's program is matched, not the window.
TEST_F(DesktopPlatform, AWindowsClassAndItsProgramsHoldOfThePrimarySelection) {
  auto& windows = session->windows();
  FixtureApp app(dir_.path(), {.text = "une ligne choisie"});
  ASSERT_TRUE(wait_until([&] { return windows.active_window() == app.window(); }));
  EXPECT_FALSE(windows.holds_primary_selection(app.window())) << "nothing is selected yet";
  // Selected by the user, so that the toolkit takes PRIMARY.
  xdotool({"key", "ctrl+a"});
  auto names = windows.window_class(app.window());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->instance, "desktop_fixture_app");
  EXPECT_EQ(names->name, "Desktop_fixture_app");
  ASSERT_TRUE(wait_until([&] { return windows.holds_primary_selection(app.window()); }));
  auto text = session->primary().read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "une ligne choisie");

  // Another program takes PRIMARY: the application no longer holds a selection.
  run({"sh", "-c", "printf autre | xclip -selection primary -i >/dev/null 2>&1"});
  EXPECT_TRUE(wait_until([&] { return !windows.holds_primary_selection(app.window()); }));
  app.close();
  EXPECT_FALSE(windows.window_class(app.window()));
}

TEST_F(DesktopPlatform, MonitorsGiveTheirWorkAreas) {
  auto& monitors = session->monitors();
  auto primary = monitors.primary();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->work_area, (platform::Rect{0, 0, 1280, 800}));
  EXPECT_EQ(primary->scale, 1.0);
  EXPECT_FALSE(monitors.monitor_at({5000, 10}));

  run({"xdotool", "mousemove", "300", "200"});
  ASSERT_TRUE(wait_until([&] {
    auto at = monitors.cursor_position();
    return at && at->x == 300 && at->y == 200;
  }));

  // Two monitors side by side, the right one primary.
  Display* d = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(d);
  auto add = [&](const char* name, int x, bool is_primary) {
    XRRMonitorInfo m{};
    m.name = XInternAtom(d, name, False);
    m.primary = is_primary;
    m.x = x;
    m.y = 0;
    m.width = 640;
    m.height = 800;
    m.mwidth = 160;
    m.mheight = 200;
    m.noutput = 0;
    XRRSetMonitor(d, root, &m);
  };
  add("GAUCHE", 0, false);
  add("DROITE", 640, true);
  XSync(d, False);
  EXPECT_EQ(monitors.monitor_at({700, 10})->work_area, (platform::Rect{640, 0, 640, 800}));
  EXPECT_EQ(monitors.monitor_at({10, 10})->work_area, (platform::Rect{0, 0, 640, 800}));
  EXPECT_EQ(monitors.primary()->work_area, (platform::Rect{640, 0, 640, 800}));
  XRRDeleteMonitor(d, root, XInternAtom(d, "GAUCHE", False));
  XRRDeleteMonitor(d, root, XInternAtom(d, "DROITE", False));
  XSync(d, False);
  XCloseDisplay(d);
}

TEST_F(DesktopPlatform, CompositorIsDetected) {
  EXPECT_FALSE(session->composited());
  server->start_compositor();
  EXPECT_TRUE(session->composited());
  server->stop_compositor();
  EXPECT_FALSE(session->composited());
}

// The tray writes its icon's image into a folder that may sit in a shared temporary folder:
// a link planted under the image's name is replaced, never written through, and a folder that
// is not the user's own gets nothing.
TEST_F(DesktopPlatform, TheTrayIconNeverWritesThroughALinkNorIntoAFolderNotOurs) {
  const std::vector<std::uint8_t> pixel = {255, 0, 0, 255};
  auto tray_in = [&](const fs::path& folder) {
    platform::TraySpec spec;
    spec.id = "io.sorvel.test";
    spec.title = "test";
    spec.items = {{"quit", platform::TrayItem::Kind::Item, "Quitter"}};
    spec.icon = platform::TrayImage{1, 1, pixel};
    spec.icon_folder = folder;
    return platform::Tray::create(std::move(spec));
  };
  write_file(dir_ / "victim", "le fichier de l'utilisateur");
  fs::create_directory(dir_ / "icons");
  fs::permissions(dir_ / "icons", fs::perms::owner_all);
  fs::create_symlink(dir_ / "victim", dir_ / "icons/io.sorvel.test.png");
  {
    auto tray = tray_in(dir_ / "icons");
    ASSERT_TRUE(tray.has_value()) << tray.error();
  }
  EXPECT_EQ(read_file(dir_ / "victim"), "le fichier de l'utilisateur");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "icons/io.sorvel.test.png")));

  fs::create_directory(dir_ / "foreign");
  fs::permissions(dir_ / "foreign", fs::perms::owner_all);
  if (::chown((dir_ / "foreign").c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "handing a folder to another user needs root";
  }
  {
    auto tray = tray_in(dir_ / "foreign");
    ASSERT_TRUE(tray.has_value()) << tray.error();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "foreign"));
}

}  // namespace
}  // namespace sorvel::testing
