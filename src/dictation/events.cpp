/*
 * Turns dictation events into popup JSON. `serialize` visits the event variant with `Writer`,
 * which writes "type" first and then the event's fields in insertion order; a level goes through
 * `serialize_level_entry`, so a non-finite level becomes null. `event_text` rebuilds that same
 * object as text, member by member, but writes a level with `level_text`, so it keeps the float's
 * own shortest decimal. `emit_dictation_event` sends the serialized object to "popup", and
 * `problem_name` and `problem_message` give the log name and the user message for a microphone
 * problem.
 */
#include "dictation/events.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace sorvel::dictation {
namespace {

// The shortest decimal of the 32-bit value, read back as a 64-bit number: the JSON writer's
// own shortest form of that number is then the same decimal.
double widened_shortest(float value) {
  // Thirty-two characters exceed the longest shortest form of any float, such as
  // "-1.17549435e-38".
  char text[32];
  // For a float, `to_chars` writes the shortest decimal that reads back as that float. For
  // example, 0.1f gives "0.1", and the double nearest 0.1 also prints as "0.1", whereas widening
  // 0.1f directly would print 0.10000000149011612.
  auto written = std::to_chars(text, text + sizeof text, value);
  double wide = 0;
  std::from_chars(text, written.ptr, wide);
  return wide;
}

struct Writer {
  OrderedJson& out;
  // Each operator writes "type" first, so it leads the object in every event.
  void operator()(const event::Start& e) { out["type"] = "start"; out["holding"] = e.holding; }
  void operator()(const event::Holding& e) { out["type"] = "holding"; out["holding"] = e.holding; }
  void operator()(const event::Microphone& e) { out["type"] = "microphone"; out["name"] = e.name; }
  void operator()(const event::Engine& e) { out["type"] = "engine"; out["kind"] = e.kind; }
  void operator()(const event::MicOpen&) { out["type"] = "micOpen"; }
  void operator()(const event::MicProblem& e) { out["type"] = "micProblem"; out["message"] = e.message; }
  void operator()(const event::Level& e) {
    out["type"] = "level";
    serialize_level_entry(out, e.level);
  }
  void operator()(const event::Notice& e) { out["type"] = "notice"; out["message"] = e.message; }
  void operator()(const event::Delta& e) {
    out["type"] = "delta";
    out["segment"] = e.segment;
    out["text"] = e.text;
  }
  void operator()(const event::Segment& e) {
    out["type"] = "segment";
    out["segment"] = e.segment;
    out["text"] = e.text;
  }
  void operator()(const event::Stopped& e) {
    out["type"] = "stopped";
    out["silence"] = e.silence;
    out["insert"] = e.insert;
  }
  void operator()(const event::Formatting& e) { out["type"] = "formatting"; out["text"] = e.text; }
  void operator()(const event::Error& e) { out["type"] = "error"; out["message"] = e.message; }
  void operator()(const event::Done& e) {
    out["type"] = "done";
    out["text"] = e.text;
    out["formatted"] = e.formatted;
  }
};

}  // namespace

std::string_view problem_name(MicProblem problem) {
  // Any value other than `Mute` is named "Saturated".
  return problem == MicProblem::Mute ? "Mute" : "Saturated";
}

std::string problem_message(MicProblem problem, std::string_view device_name) {
  if (problem == MicProblem::Mute) {
    return fmt::format(
        "« {} » n'envoie aucun son (micro coupé, ou casque Bluetooth en mode musique). Choisis un "
        "autre micro dans les réglages de sorvel.",
        device_name);
  }
  // As in `problem_name`, every problem other than `Mute` gets the saturated-noise message.
  return fmt::format(
      "« {} » envoie un bruit saturé (micro coupé par un interrupteur de confidentialité ?). "
      "Choisis un autre micro dans les réglages de sorvel.",
      device_name);
}

void serialize_level_entry(OrderedJson& object, float level) {
  if (!std::isfinite(level)) {
    object["level"] = nullptr;
    return;
  }
  object["level"] = widened_shortest(level);
}

OrderedJson serialize(const DictationEvent& event) {
  OrderedJson out = OrderedJson::object();
  std::visit(Writer{out}, event);
  return out;
}

std::string level_text(float level) {
  if (!std::isfinite(level)) return "null";
  char text[32];
  std::string out(text, std::to_chars(text, text + sizeof text, level).ptr);
  // `to_chars` prints an integral float without a point, for example 1.0f as "1", so ".0" is
  // appended to give "1.0". A form with an exponent is left unchanged.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string event_text(const DictationEvent& event) {
  // The members as the JSON writer writes them, but the level from its 32-bit value: the
  // writer's own shortest form of a 64-bit number is not always the shortest one.
  OrderedJson object = serialize(event);
  std::string out = "{";
  for (const auto& [key, value] : object.items()) {
    // The size is above 1 once anything follows "{", so every member after the first is preceded
    // by a comma.
    if (out.size() > 1) out += ',';
    // Dumping the key as a JSON string quotes and escapes it the same way the writer would.
    out += dump_json(OrderedJson(key)) + ':';
    const auto* level = std::get_if<event::Level>(&event);
    // Only the "level" member of a `Level` event is replaced; every other member uses the writer's
    // own text.
    out += level != nullptr && key == "level" ? level_text(level->level) : dump_json(value);
  }
  return out + "}";
}

void emit_dictation_event(const Emitter& emit, const DictationEvent& event) {
  // An empty emitter drops the event, so capture can run without a popup.
  if (!emit) return;
  emit("popup", kDictationEvent, serialize(event));
}

}  // namespace sorvel::dictation
