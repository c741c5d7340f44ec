// What the pages of the real program may do, on the test bed: reach nothing outside their own
// pages, open no script dialog, and keep their bridge when an earlier page comes back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/app_under_test.hpp"
#include "fakes/file_server.hpp"

namespace sorvel::e2e {
namespace {

// Clicks the first button whose text is `label`, as a user's click would.
std::string click(const std::string& label) {
  return "(() => { const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
         dump_json(Json(label)) + "); if (!b) return null; b.click(); return true; })()";
}

class PageLimitsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) FAIL() << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
    app.write_settings({{"onboarded", true}, {"keepLocalReady", false}});
  }

  Json run(const std::string& window, const std::string& script) {
    return app.probe({{"window", window}, {"script", script}})["value"];
  }

  AppUnderTest app;
};

TEST_F(PageLimitsE2e, APageReachesNothingOutsideItsOwnPages) {
  fakes::FileServer listener;
  listener.route("/secret", {.body = "secret"});
  app.start({"--au-demarrage"});
  app.wait_loaded("main");
  app.wait_loaded("popup");

  // A script put into the document does not run.
  for (const std::string window : {"main", "popup"}) {
    EXPECT_EQ(run(window, "(() => { const s = document.createElement('script');"
                          " s.textContent = \"document.documentElement.dataset.injected = 'ran'\";"
                          " document.head.append(s);"
                          " return document.documentElement.dataset.injected ?? 'blocked'; })()"),
              "blocked")
        << window;
  }

  // Nothing the page's document asks for outside its pages leaves the program: a fetch, an
  // image, a WebSocket. The fetch and the image fail, and the listener on loopback saw none of
  // them (a blocked socket may end without a word: it is only looked for in the listener's log).
  const std::string url = dump_json(Json(listener.url("/secret")));
  const std::string socket = dump_json(Json("ws://127.0.0.1:" + std::to_string(listener.port()) + "/secret"));
  run("main", "(() => { const d = document.documentElement.dataset;"
              " try { new WebSocket(" + socket + "); } catch {}"
              " fetch(" + url + ").then(() => { d.fetched = 'reached'; }, () => { d.fetched = 'refused'; });"
              " const image = new Image(); image.onload = () => { d.image = 'reached'; };"
              " image.onerror = () => { d.image = 'refused'; }; image.src = " + url + " + '?image';"
              " return 1; })()");
  EXPECT_EQ(app.wait_value("main", "(() => { const d = document.documentElement.dataset;"
                                   " return d.fetched && d.image ? [d.fetched, d.image] : null; })()",
                           30s),
            Json({"refused", "refused"}));
  EXPECT_TRUE(listener.requests().empty()) << listener.requests().size() << " requête(s), la première vers "
                                           << listener.requests().front().path;
  EXPECT_TRUE(app.process().running()) << app.log();
}

TEST_F(PageLimitsE2e, AScriptDialogIsRefusedAndHoldsNoPageUp) {
  app.start({"--au-demarrage"});
  app.wait_loaded("main");
  app.wait_loaded("popup");
  // In the hidden main window, where no one would see it.
  run("main", "setTimeout(() => { const d = document.documentElement.dataset; alert('?');"
              " d.confirmed = String(confirm('?')); d.prompted = String(prompt('?', 'oui')); }, 0); 1");
  EXPECT_EQ(app.wait_value("main", "document.documentElement.dataset.prompted ?? null"), "null");
  EXPECT_EQ(run("main", "document.documentElement.dataset.confirmed"), "false");
  // The popup's page, in the same web process, still answers.
  EXPECT_EQ(run("popup", "!!document.getElementById('root')"), true);
}

TEST_F(PageLimitsE2e, AnEarlierPageComesBackWithItsBridge) {
  app.start();
  const std::string shortcut = "document.querySelector('[data-testid=shortcut]')?.textContent ?? null";
  ASSERT_EQ(app.wait_value("main", shortcut, 30s), "Alt+K") << app.log();
  run("main", "location.href = 'sorvel://localhost/index.html?autre'; 1");
  ASSERT_EQ(app.wait_value("main", "location.search === '?autre' && (" + shortcut + ")", 30s), "Alt+K");
  run("main", "history.back(); 1");
  ASSERT_EQ(app.wait_value("main", "location.search === '' && (" + shortcut + ")", 30s), "Alt+K");

  // The page that came back still gets its answers: the AI tab shows what the machine has.
  ASSERT_EQ(app.wait_value("main", click("Réglages")), true);
  ASSERT_EQ(app.wait_value("main", click("IA")), true);
  EXPECT_EQ(app.wait_value("main", "document.getElementById('root')?.innerText.includes('Go de mémoire')", 30s), true)
      << run("main", "document.getElementById('root')?.innerText") << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
