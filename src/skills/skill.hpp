#pragma once
// One skill ready to run, built in or written by the user.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::skills {

struct Skill {
  std::string id;  // key in the bar layout, the statistics and run requests
  std::string title;
  std::string description;
  std::string prompt;  // the system prompt
  std::optional<std::string> ask;   // question the bar asks before running
  std::optional<std::string> icon;  // user skills only
  bool needs_text = false;          // works on the selected text
  bool show_diff = false;           // the bar shows a word diff against the selection
  bool new_text = false;            // writes a new text instead of rewriting the selection
  bool custom = false;              // written by the user: may be edited and deleted
  bool prefer_remote = false;       // the engine choice prefers the cloud service
  bool detect_register = false;     // the prompt tells the model to keep "tu" or "vous"

  bool operator==(const Skill&) const = default;
};

using SkillList = std::vector<Skill>;
// A list once published is never changed; a reload publishes a new one.
using SharedSkillList = std::shared_ptr<const SkillList>;

}  // namespace sorvel::skills
