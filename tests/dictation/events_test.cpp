// The dictation events as the popup page receives them: every variant to its exact text, and
// levels written from their 32-bit value.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dictation/events.hpp"
#include "dictation/mic_test.hpp"

namespace sorvel::dictation {
namespace {

struct Case {
  DictationEvent event;
  std::string text;
};

// Pins the exact JSON text the popup receives for each variant: whole-number levels keep a ".0", a
// NaN level becomes null, and text is escaped in the standard JSON way.
TEST(DictationEvents, EveryVariantHasItsExactText) {
  const std::vector<Case> cases = {
      {event::Start{false}, R"({"type":"start","holding":false})"},
      {event::Start{true}, R"({"type":"start","holding":true})"},
      {event::Holding{false}, R"({"type":"holding","holding":false})"},
      {event::Microphone{"Micro « USB »"}, R"({"type":"microphone","name":"Micro « USB »"})"},
      {event::Engine{"remote"}, R"({"type":"engine","kind":"remote"})"},
      {event::MicOpen{}, R"({"type":"micOpen"})"},
      {event::MicProblem{"m"}, R"({"type":"micProblem","message":"m"})"},
      {event::Level{0.0f}, R"({"type":"level","level":0.0})"},
      {event::Level{1.0f}, R"({"type":"level","level":1.0})"},
      {event::Level{0.1f}, R"({"type":"level","level":0.1})"},
      {event::Level{NAN}, R"({"type":"level","level":null})"},
      {event::Notice{""}, R"({"type":"notice","message":""})"},
      {event::Delta{3, "bon"}, R"({"type":"delta","segment":3,"text":"bon"})"},
      {event::Segment{0, "dit \"oui\"\nnon\\"}, R"({"type":"segment","segment":0,"text":"dit \"oui\"\nnon\\"})"},
      {event::Stopped{true, false}, R"({"type":"stopped","silence":true,"insert":false})"},
      {event::Formatting{"a\tb"}, R"({"type":"formatting","text":"a\tb"})"},
      {event::Error{"Aucun micro trouvé."}, R"({"type":"error","message":"Aucun micro trouvé."})"},
      {event::Done{"Bonjour.", true}, R"({"type":"done","text":"Bonjour.","formatted":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(event_text(c.event), c.text);
  }
}

// Across the whole range a level can take, the text is the shortest decimal of the 32-bit
// value (what std::to_chars gives for a float), never a 64-bit widening; and the payload the
// page receives holds the very number that text reads as.
TEST(DictationEvents, LevelsAreTheShortestDecimalOfTheFloat) {
  // 0x3f800000 is the IEEE 754 single-precision pattern of 1.0. Non-negative floats are ordered
  // like their bit patterns, so this walk covers levels from 0 up to at most 1.0, subnormals
  // included.
  std::uint32_t one = 0x3f800000u;
  for (std::uint32_t bits = 0; bits <= one; bits += 65521) {
    float level = 0;
    std::memcpy(&level, &bits, sizeof level);
    char shortest[32];
    // std::to_chars with no format gives the shortest text that reads back as the same float.
    std::string expected(shortest, std::to_chars(shortest, shortest + 32, level).ptr);
    // A result with neither a point nor an exponent, such as "0", takes ".0", as the event text
    // writes it.
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    ASSERT_EQ(event_text(event::Level{level}), R"({"type":"level","level":)" + expected + "}") << bits;
    // Reads the payload back as a double; it must equal the double nearest that short decimal, not
    // the float widened to a double.
    double sent = parse_json(dump_json(serialize(event::Level{level}))).value()["level"].get<double>();
    ASSERT_EQ(sent, std::strtod(expected.c_str(), nullptr)) << bits;
  }
}

TEST(DictationEvents, MicProblemMessagesNameTheDevice) {
  EXPECT_EQ(problem_message(MicProblem::Mute, "Casque"),
            "« Casque » n'envoie aucun son (micro coupé, ou casque Bluetooth en mode musique). "
            "Choisis un autre micro dans les réglages de sorvel.");
  EXPECT_EQ(problem_message(MicProblem::Saturated, "Casque"),
            "« Casque » envoie un bruit saturé (micro coupé par un interrupteur de "
            "confidentialité ?). Choisis un autre micro dans les réglages de sorvel.");
  // With no problem given, the mic-test payload carries "problem" as null.
  EXPECT_EQ(dump_json(mic_test_event("Casque", 0.5f, true, std::nullopt)),
            R"({"name":"Casque","level":0.5,"open":true,"problem":null})");
}

// Every dictation event goes out under the label "popup" with the name "sorvel-dictation"; an
// empty emitter drops the event.
TEST(DictationEvents, EmissionGoesToThePopupAsSorvelDictation) {
  std::vector<std::string> sent;
  Emitter emit = [&](std::string_view label, std::string_view name, const OrderedJson& payload) {
    sent.push_back(std::string(label) + " " + std::string(name) + " " + dump_json(payload));
  };
  emit_dictation_event(emit, event::MicOpen{});
  emit_dictation_event({}, event::MicOpen{});  // no emitter: lost without harm
  EXPECT_EQ(sent, std::vector<std::string>{R"(popup sorvel-dictation {"type":"micOpen"})"});
}

}  // namespace
}  // namespace sorvel::dictation
