/*
 * Registers two task commands. `run` reads a skill request, builds run services from the context
 * and the `engine` argument, and streams each run event to the `onEvent` channel through
 * `send_event`. `draft_skill` drafts a skill from a text description and answers with the
 * serialized draft. Both pass the invocation's stop to the long call, and any error that call
 * returns becomes the command's failure.
 */
#include "commands/run_commands.hpp"

#include "base/diag.hpp"
#include "commands/engine_commands.hpp"
#include "settings/settings_store.hpp"
#include "skills/draft.hpp"
#include "skills/drafting.hpp"
#include "skills/run.hpp"

namespace sorvel::commands {

void send_event(const ChannelSink& channel, const llm::RunEvent& event) {
  // A channel with no send function drops every event without a log line.
  if (!channel.send) return;
  try {
    (void)channel.send(event.serialize());
  } catch (const std::exception& e) {
    // The page went away in a way its channel did not expect; the run still completes.
    diag::line("Commandes : message de run perdu ({})", e.what());
  }
}

void register_run_commands(Registry& r) {
  // The check deserializes the request before the body runs, so a malformed request fails as an
  // argument error. The value read here is discarded, and the body reads it again.
  Param request{"request", Kind::Request, {}, [](const Json& value) -> Status {
                  if (auto read = skills::deserialize_request(value); !read) {
                    return fail(read.error());
                  }
                  return {};
                }};
  r.add({"run", Runs::Task, {{"engine", Kind::Engine}, std::move(request), {"onEvent", Kind::Channel}},
         [](const Invocation& call) -> Answer {
           // Read by the argument's check already, so this cannot fail.
           const skills::Request request = *skills::deserialize_request(call.args.object("request"));
           const ChannelSink& channel = call.args.channel("onEvent");
           skills::RunServices services{call.context.settings, call.context.skills,
                                        call.args.engine(),    call.context.runtime,
                                        &call.context.stats,   memory_gb(call.context)};
           // Quitting ends a run at once: the stop reaches its stream.
           auto ran = skills::run(
               services, request, [&](const llm::RunEvent& event) { send_event(channel, event); },
               call.stop);
           if (!ran) return fail(ran.error());
           // The run's output reaches the page only as streamed events; the answer itself is null.
           return OrderedJson(nullptr);
         }});
  r.add({"draft_skill", Runs::Task, {{"engine", Kind::Engine}, {"description", Kind::Text}},
         [](const Invocation& call) -> Answer {
           skills::DraftServices services{call.context.settings, call.args.engine(),
                                          call.context.runtime, memory_gb(call.context)};
           // The description is passed as given. Any check on it is left to `draft_skill`, whose
           // error text becomes the answer.
           auto draft = skills::draft_skill(services, call.args.text("description"), call.stop);
           if (!draft) return fail(draft.error());
           return skills::serialize_draft(*draft);
         }});
}

}  // namespace sorvel::commands
