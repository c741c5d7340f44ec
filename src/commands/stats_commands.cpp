#include "commands/stats_commands.hpp"

#include "os/desktop.hpp"
#include "stats/stats.hpp"

namespace sorvel::commands {

void register_stats_commands(Registry& r) {
  r.add({"usage_week", Runs::Inline, {},
         [](const Invocation& call) -> Answer { return call.context.stats.usage_week(); }});
  // The toast's own timer ends it; a popup shown meanwhile in another mode stays.
  r.add({"hide_toast", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           os::Desktop* desktop = call.context.desktop;
           if (desktop != nullptr && desktop->take_toast_shown()) desktop->hide_popup_window();
           return OrderedJson(nullptr);
         }});
}

}  // namespace sorvel::commands
