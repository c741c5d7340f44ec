/*
 * Registers the dictation commands. Each command needing the microphone-test or session service
 * reads it from the context; without it, start_mic_test fails with a message and the others answer
 * null and do nothing.
 */
#include "commands/dictation_commands.hpp"

#include "dictation/mic_test.hpp"
#include "dictation/microphone.hpp"
#include "dictation/session.hpp"

namespace sorvel::commands {

void register_dictation_commands(Registry& r) {
  r.add({"list_microphones", Runs::Inline, {}, [](const Invocation&) -> Answer {
           // Needs no context: the device list comes straight from the microphone module and is
           // turned into JSON.
           return dictation::microphones_json(dictation::list_microphones());
         }});
  r.add({"start_mic_test", Runs::Inline, {{"microphone", Kind::TextOrNull}},
         [](const Invocation& call) -> Answer {
           if (call.context.mic_test == nullptr) return fail("Micro indisponible.");
           // The optional device name is passed as read; a missing key and an explicit null both
           // give an empty value.
           if (auto started = call.context.mic_test->start(call.args.text_or_null("microphone")); !started) {
             return fail(started.error());
           }
           return OrderedJson(nullptr);
         }});
  r.add({"finish_dictation", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           if (call.context.dictation != nullptr) call.context.dictation->finish();
           return OrderedJson(nullptr);
         }});
  r.add({"cancel_dictation", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           if (call.context.dictation != nullptr) call.context.dictation->cancel();
           return OrderedJson(nullptr);
         }});
  r.add({"stop_mic_test", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           if (call.context.mic_test != nullptr) call.context.mic_test->stop();
           return OrderedJson(nullptr);
         }});
}

}  // namespace sorvel::commands
