#pragma once
// What a dictation session tells the popup page: one "sorvel-dictation" event per step, its
// payload a `DictationEvent` written as a compact JSON object whose first member is "type".
// A level is written from its 32-bit value (0.1f is "0.1", never its 64-bit widening).
//
// Threads: none of its own. `emit_dictation_event` may be called from any thread at once; it
// hands the payload to the emitter and never waits for the event-loop thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace sorvel::dictation {

// A microphone that sends only silence, or only saturated noise.
enum class MicProblem { Mute, Saturated };

// "Mute" or "Saturated", as the console line names it.
std::string_view problem_name(MicProblem problem);
// The text shown to the user, naming the device.
std::string problem_message(MicProblem problem, std::string_view device_name);

namespace event {
struct Start { bool holding = false; };
struct Holding { bool holding = false; };
struct Microphone { std::string name; };
struct Engine { std::string kind; };  // "local" or "remote"
struct MicOpen {};
struct MicProblem { std::string message; };
struct Level { float level = 0; };
struct Notice { std::string message; };
struct Delta { std::uint64_t segment = 0; std::string text; };
struct Segment { std::uint64_t segment = 0; std::string text; };
struct Stopped { bool silence = false; bool insert = false; };
struct Formatting { std::string text; };
struct Error { std::string message; };
struct Done { std::string text; bool formatted = false; };
}  // namespace event

using DictationEvent =
    std::variant<event::Start, event::Holding, event::Microphone, event::Engine, event::MicOpen,
                 event::MicProblem, event::Level, event::Notice, event::Delta, event::Segment,
                 event::Stopped, event::Formatting, event::Error, event::Done>;

// Sends one event's payload to the windows with that label.
using Emitter =
    std::function<void(std::string_view label, std::string_view event, const OrderedJson& payload)>;

inline constexpr std::string_view kDictationEvent = "sorvel-dictation";

// Adds the member "level" to `object`: the 64-bit number that the shortest decimal of the
// 32-bit value reads as (0.1f is sent as 0.1, not as 0.10000000149011612); null when not
// finite.
void serialize_level_entry(OrderedJson& object, float level);
// The shortest decimal that reads back as the same 32-bit float, with ".0" after a whole
// value ("0.0", "1.0", "0.1"); "null" when not finite.
std::string level_text(float level);

OrderedJson serialize(const DictationEvent& event);
// The compact JSON text of the event, the level written by `level_text`.
std::string event_text(const DictationEvent& event);

// Sends the event to the popup window. A missing emitter or window loses it silently.
void emit_dictation_event(const Emitter& emit, const DictationEvent& event);

}  // namespace sorvel::dictation
