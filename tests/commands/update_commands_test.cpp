// The update commands through the registry, over a loopback release host.
#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "fakes/update_server.hpp"
#include "support/command_bed.hpp"
#include "update/self_update.hpp"

namespace sorvel::commands {
namespace {

class UpdateCommands : public ::testing::Test {
 protected:
  // The context comes from the command bed and is built after updates_, so the address of the real
  // updater is put into it in the constructor body.
  UpdateCommands() : updates_(config(), hooks()) { context_.updates = &updates_; }

  platform::UpdaterConfig config() const {
    // The running version is 0.3.1; the tests publish 0.3.2 on the loopback server so that an
    // update becomes pending.
    return {.endpoints = {server_.manifest_url()}, .pubkey = server_.public_key(), .running_version = "0.3.1"};
  }
  os::SelfUpdateHooks hooks() {
    // Counts each engine stop and reports it as successful, so a test can prove no stop was
    // attempted.
    return {.stop_engine = [this] { return ++engine_stops, true; }};
  }

  Answer call(const std::string& name) {
    std::optional<Answer> answer;
    // invoke_handler returning true shows the command name was found in the registry; a missing
    // reply still gives the "pas de réponse" failure.
    EXPECT_TRUE(registry_.invoke_handler(context_, Call{name, Json::object(), "main", [&](Answer a) { answer = std::move(a); }}));
    return answer.value_or(fail("pas de réponse"));
  }

  fakes::UpdateServer server_;
  int engine_stops = 0;
  os::SelfUpdate updates_;
  testing::CommandBed bed_;
  Context context_ = bed_.context();
  Registry registry_ = build_registry();
};

TEST_F(UpdateCommands, StatusAnswersThePendingVersion) {
  // Before any check has run, nothing is pending and the status is JSON null.
  EXPECT_EQ(call("update_status"), OrderedJson(nullptr));
  server_.publish("0.3.2");
  updates_.check_once();
  EXPECT_EQ(call("update_status"), OrderedJson("0.3.2"));
}

// An install is refused both with nothing pending and when the test binary is not an installed
// copy, and neither path stops the engine.
TEST_F(UpdateCommands, InstallWithNothingPendingKeepsTheEngineRunning) {
  Answer answer = call("install_update");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Aucune mise à jour prête.");
  EXPECT_EQ(engine_stops, 0);

  // A process that runs from its build folder says so, and still stops nothing.
  server_.publish("0.3.2");
  updates_.check_once();
  answer = call("install_update");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Installation impossible : sorvel ne tourne pas depuis une installation"))
      << answer.error();
  EXPECT_EQ(engine_stops, 0);
  // After the refused install, the update is no longer pending, so a second attempt gets the plain
  // "nothing ready" error.
  EXPECT_EQ(call("install_update").error(), "Aucune mise à jour prête.");
}

}  // namespace
}  // namespace sorvel::commands
