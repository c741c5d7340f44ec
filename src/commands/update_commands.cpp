#include "commands/update_commands.hpp"

#include "update/self_update.hpp"

namespace sorvel::commands {

void register_update_commands(Registry& r) {
  r.add({"update_status", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           auto version = call.context.updates != nullptr ? call.context.updates->pending_update_version()
                                                          : std::nullopt;
           return version ? OrderedJson(*version) : OrderedJson(nullptr);
         }});
  // On success the program is replaced by the new version before any answer reaches the page.
  r.add({"install_update", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           if (call.context.updates == nullptr) return fail("Aucune mise à jour prête.");
           if (auto done = call.context.updates->install_pending_update(); !done) return fail(done.error());
           return OrderedJson(nullptr);
         }});
}

}  // namespace sorvel::commands
