// Every command the application registers must match its row of the command table: where it
// runs and which arguments it reads, in order. Every command of the table is registered and
// nothing outside it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/command_table.hpp"

namespace sorvel::commands {
namespace {

// One expected row of the table: runs is the text that to_string of a command's runs must give,
// and args lists each parameter as key and kind, in the order the command reads them.
struct Row {
  std::string runs;
  std::vector<std::pair<std::string, std::string>> args;  // key, kind
};

// Built once as a function-local static and shared by every test here; the map keys are the
// command names.
const std::map<std::string, Row>& golden() {
  static const std::map<std::string, Row> table = {
      {"get_settings", {"inline", {}}},
      {"set_direct_insert", {"inline", {{"enabled", "boolean"}}}},
      {"set_dictation_hold", {"inline", {{"enabled", "boolean"}}}},
      {"set_microphone", {"inline", {{"microphone", "text or null"}}}},
      {"set_engine_mode", {"inline", {{"mode", "names"}}}},
      {"set_remote", {"inline", {{"url", "text"}, {"token", "text"}}}},
      {"set_bar_skills", {"inline", {{"skills", "list of texts"}}}},
      {"set_onboarded", {"inline", {}}},
      {"open_shortcut_settings", {"inline", {}}},
      {"set_shortcut", {"inline", {{"shortcut", "text"}}}},
      {"set_dictation_shortcut", {"inline", {{"shortcut", "text"}}}},
      {"set_shortcuts_paused", {"inline", {{"paused", "boolean"}}}},
      {"get_autostart", {"inline", {}}},
      {"set_autostart", {"inline", {{"enabled", "boolean"}}}},
      {"update_status", {"inline", {}}},
      {"install_update", {"inline", {}}},
      {"engine_status", {"inline", {{"engine", "engine"}}}},
      {"engine_placement", {"inline", {{"skill", "text or null"}}}},
      {"engine_prepare", {"inline", {}}},
      {"set_keep_local_ready", {"inline", {{"engine", "engine"}, {"enabled", "boolean"}}}},
      {"machine_info", {"inline", {}}},
      {"list_skills", {"inline", {}}},
      {"create_skill", {"inline", {{"draft", "Draft"}}}},
      {"update_skill", {"inline", {{"id", "text"}, {"draft", "Draft"}}}},
      {"delete_skill", {"inline", {{"id", "text"}}}},
      {"skill_draft", {"inline", {{"id", "text"}}}},
      {"draft_skill", {"task", {{"engine", "engine"}, {"description", "text"}}}},
      {"run", {"task", {{"engine", "engine"}, {"request", "Request"}, {"onEvent", "run channel"}}}},
      {"insert_result", {"task", {{"text", "text"}, {"keepInClipboard", "boolean"}}}},
      {"usage_week", {"inline", {}}},
      {"hide_toast", {"inline", {}}},
      {"open_main", {"inline", {}}},
      {"hide_popup", {"inline", {}}},
      {"resize_bar", {"inline", {{"height", "number"}}}},
      {"bar_glass", {"inline", {}}},
      {"list_microphones", {"inline", {}}},
      {"start_mic_test", {"inline", {{"microphone", "text or null"}}}},
      {"stop_mic_test", {"inline", {}}},
      {"finish_dictation", {"inline", {}}},
      {"cancel_dictation", {"inline", {}}},
  };
  return table;
}

// Pins the size of the expected table itself, because the two tests below check registry and table
// against each other and would not notice a row dropped from both.
TEST(CommandTable, GoldenTableHasTheFortyCommands) { EXPECT_EQ(golden().size(), 40u); }

TEST(CommandTable, EveryRegisteredCommandMatchesItsRow) {
  Registry registry = build_registry();
  // One direction: each registered command must have a row, with the same runs value and the same
  // parameters; the vectors compare in order, so a reordered parameter also fails.
  for (const Command* command : registry.commands()) {
    SCOPED_TRACE(command->name);
    auto row = golden().find(command->name);
    ASSERT_NE(row, golden().end()) << "registered but not in the command table";
    EXPECT_EQ(to_string(command->runs), row->second.runs);
    std::vector<std::pair<std::string, std::string>> args;
    // Rebuilds the command's parameters in the same key-and-kind shape as the golden row, so the
    // two vectors compare directly.
    for (const auto& p : command->params) args.emplace_back(p.key, std::string(to_string(p.kind)));
    EXPECT_EQ(args, row->second.args);
  }
}

TEST(CommandTable, EveryCommandOfTheTableIsRegistered) {
  Registry registry = build_registry();
  std::vector<std::string> missing;
  // The other direction: each name of the table must be found in the registry, and all missing
  // names are collected so that one failure lists them all.
  for (const auto& [name, _] : golden())
    if (registry.find(name) == nullptr) missing.push_back(name);
  EXPECT_TRUE(missing.empty()) << "not registered: " << ::testing::PrintToString(missing);
}

TEST(CommandTable, FixedNamesOfTheEngineMode) {
  Registry registry = build_registry();
  const Command* c = registry.find("set_engine_mode");
  ASSERT_NE(c, nullptr);
  // The accepted mode names are fixed, and so is their order.
  EXPECT_EQ(c->params.at(0).names, (std::vector<std::string>{"auto", "local", "remote"}));
}

}  // namespace
}  // namespace sorvel::commands
