#include "commands/autostart_commands.hpp"

#include "os/autostart_control.hpp"

namespace sorvel::commands {

void register_autostart_commands(Registry& r) {
  r.add({"get_autostart", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           return OrderedJson(call.context.autostart.enabled());
         }});
  r.add({"set_autostart", Runs::Inline, {{"enabled", Kind::Boolean}},
         [](const Invocation& call) -> Answer {
           // The settings are not touched: the first-run marker belongs to the setup step.
           if (auto done = call.context.autostart.apply(call.args.boolean("enabled")); !done) {
             return fail(done.error());
           }
           return OrderedJson(nullptr);
         }});
}

}  // namespace sorvel::commands
