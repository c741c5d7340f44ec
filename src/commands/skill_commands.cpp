/*
 * Registers five inline commands over the context's skill store: list the skills, create one,
 * update one, delete one, and fetch one skill's draft. A draft argument is validated by
 * `draft_param` before the body runs, then read a second time with `draft_argument`. Each store
 * call returns a result; its error text becomes the command's failure. On success, create answers
 * the new id, list answers an array, `skill_draft` answers the serialized draft, and update and
 * delete answer null.
 */
#include "commands/skill_commands.hpp"

#include "skills/catalogue.hpp"
#include "skills/user_skills.hpp"

namespace sorvel::commands {
namespace {

// The keys go into an ordered object, so the page receives them in this order. `ask` and `icon`
// are optional and become JSON null when absent.
OrderedJson skill_json(const skills::Skill& skill) {
  OrderedJson out = OrderedJson::object();
  out["id"] = skill.id;
  out["title"] = skill.title;
  out["description"] = skill.description;
  out["needsText"] = skill.needs_text;
  out["ask"] = skill.ask ? OrderedJson(*skill.ask) : OrderedJson(nullptr);
  out["showDiff"] = skill.show_diff;
  out["newText"] = skill.new_text;
  out["icon"] = skill.icon ? OrderedJson(*skill.icon) : OrderedJson(nullptr);
  out["custom"] = skill.custom;
  return out;
}

// A `Draft` argument: its object must read as a draft before the body runs, so a bad draft is
// an argument error and nothing happens.
Param draft_param(std::string key) {
  // Only the check's success matters here; the deserialized draft is dropped.
  return {std::move(key), Kind::Draft, {}, [](const Json& value) -> Status {
            if (auto draft = skills::deserialize_draft(value); !draft) return fail(draft.error());
            return {};
          }};
}

// The argument was read by `draft_param` already, so this cannot fail.
skills::Draft draft_argument(const Invocation& call, std::string_view key) {
  // Dereferenced without a test, so this may only be called for a key whose parameter was built by
  // `draft_param`.
  return *skills::deserialize_draft(call.args.object(key));
}

}  // namespace

void register_skill_commands(Registry& r) {
  r.add({"list_skills", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           OrderedJson list = OrderedJson::array();
           // The registry result is dereferenced, and the array keeps the registry's iteration
           // order.
           for (const auto& skill : *call.context.skills.skill_registry()) {
             list.push_back(skill_json(skill));
           }
           return list;
         }});
  r.add({"create_skill", Runs::Inline, {draft_param("draft")},
         [](const Invocation& call) -> Answer {
           // The id returned by the store is sent back as a JSON string.
           auto id = skills::create_skill(call.context.skills, draft_argument(call, "draft"));
           if (!id) return fail(id.error());
           return OrderedJson(*id);
         }});
  r.add({"update_skill", Runs::Inline, {{"id", Kind::Text}, draft_param("draft")},
         [](const Invocation& call) -> Answer {
           // The id is passed unchecked; whether it names an existing skill is decided by
           // `update_skill`.
           auto updated = skills::update_skill(call.context.skills, call.args.text("id"),
                                               draft_argument(call, "draft"));
           if (!updated) return fail(updated.error());
           return OrderedJson(nullptr);
         }});
  r.add({"delete_skill", Runs::Inline, {{"id", Kind::Text}}, [](const Invocation& call) -> Answer {
           // A failed deletion, for whatever reason the store gives, reaches the page as that
           // reason's text.
           auto deleted = skills::delete_skill(call.context.skills, call.args.text("id"));
           if (!deleted) return fail(deleted.error());
           return OrderedJson(nullptr);
         }});
  r.add({"skill_draft", Runs::Inline, {{"id", Kind::Text}}, [](const Invocation& call) -> Answer {
           auto draft = skills::skill_draft(call.context.skills, call.args.text("id"));
           if (!draft) return fail(draft.error());
           return skills::serialize_draft(*draft);
         }});
}

}  // namespace sorvel::commands
