// The transcription task of a session with a scripted engine and a recording event sink: the
// event sequences of the engine choice, the fallback, failures, cancels and the end phase.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "dictation/task.hpp"

namespace sorvel::dictation {
namespace {

using Kind = llm::ChatError::Kind;
using Outcome = std::expected<std::string, llm::ChatError>;

// The error texts are what the expected error and notice events must carry word for word. The
// tests below expect a switch to another engine after kCloudDown (Unavailable) in automatic mode,
// but none after kRefused (Failed).
const llm::ChatError kCloudDown{Kind::Unavailable, "Le serveur sorvel est injoignable (connexion Internet ?)."};
const llm::ChatError kLocalDown{Kind::Unavailable, "L'IA locale n'est pas prête."};
const llm::ChatError kRefused{Kind::Failed, "Le serveur a refusé l'audio (400 Bad Request)."};

// One run of the task over segments of 1, 2, 3… samples (the size names the segment).
struct TaskBed {
  // load_settings hands back a copy of this on each call; the constructor gives it a cloud address
  // and token, so the cloud counts as configured.
  settings::Settings settings;
  // Handed to choose_engine; the fallback test expects 7.0 to allow the local engine and 6.9 not
  // to.
  double ram = 16.0;
  // true picks the cloud and false the local engine; an error stops the session before any
  // transcription.
  Result<bool> chosen = true;  // the cloud
  bool module_ready = true;
  // When the queue is empty, every call succeeds with "texte".
  std::deque<Outcome> outcomes;          // one per transcription call, in order
  std::vector<std::string> log;          // events (JSON), "usage …", "module", "end"
  std::vector<std::string> transcribed;  // "cloud 2", "local 2"…
  // Called with the segment's size before the outcome is returned, which lets a test cancel in the
  // middle of an attempt.
  std::function<void(std::size_t)> during_transcription;
  // Shared with the task, so raising it from a hook is seen by the running loop.
  Flag cancelled = std::make_shared<std::atomic<bool>>(false);

  TaskBed() {
    settings.remote_url = "http://nuage.example/v1";
    settings.remote_token = "jeton";
  }

  // Every hook captures this, so the bed must outlive the task; run is synchronous, which keeps
  // that true.
  TaskHooks hooks() {
    TaskHooks h;
    // The first two arguments are ignored; only the payload is logged, as JSON.
    h.emit = [this](std::string_view, std::string_view, const OrderedJson& p) { log.push_back(dump_json(p)); };
    h.load_settings = [this] { return settings; };
    h.total_ram_gb = [this] { return ram; };
    h.choose_engine = [this](const settings::Settings&, double) { return chosen; };
    h.ensure_module = [this]() -> Status {
      // Logged before success or failure, so the tests can see where the module step falls among
      // the events.
      log.push_back("module");
      if (!module_ready) return fail("Téléchargement impossible : l'adresse du modèle ne répond pas.");
      return {};
    };
    h.transcribe = [this](const settings::Settings&, const Segment& s, bool cloud,
                          const std::function<void(std::string_view)>& on_text) -> Outcome {
      // Run makes segment i with i samples, so the size recorded here is the segment's 1-based
      // number.
      transcribed.push_back((cloud ? "cloud " : "local ") + std::to_string(s.size()));
      if (during_transcription) during_transcription(s.size());
      Outcome next = outcomes.empty() ? Outcome("texte") : outcomes.front();
      if (!outcomes.empty()) outcomes.pop_front();
      // Text is streamed only on success, which is why failed attempts leave no delta events.
      if (next) on_text(*next);
      return next;
    };
    h.endpoint = [](bool cloud, const settings::Settings&) -> std::expected<Endpoint, llm::ChatError> {
      return Endpoint{"http://127.0.0.1:1/v1", "k", cloud};
    };
    // The model gives every line back with a capital and a full stop.
    h.chat = [](const Endpoint&, const std::vector<Message>& messages, float, std::uint32_t,
                const std::function<void(std::string_view)>& on_delta) -> std::expected<void, llm::ChatError> {
      // Drops the first 8 and last 9 characters of the second message, capitalises the first
      // character and adds a full stop. The task calls this per line: "bonjour à tous." comes back
      // as "Bonjour à tous..".
      std::string line = messages[1].content.substr(8, messages[1].content.size() - 17);
      line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
      on_delta(line + ".");
      return {};
    };
    // The word count and the engine of the session's usage go into the log in order.
    h.record_usage = [this](std::uint64_t words, bool cloud) {
      log.push_back("usage " + std::to_string(words) + (cloud ? " cloud" : " local"));
    };
    h.end_session = [this] { log.push_back("end"); };
    return h;
  }

  void run(std::size_t segment_count) {
    Segments segments;
    // Segments are queued and the channel is closed before the task starts, so the task ends as
    // soon as it has drained them.
    for (std::size_t i = 1; i <= segment_count; ++i) (void)segments.send(Segment(i, 0.0f));
    segments.close();
    TaskHooks h = hooks();
    transcribe_and_format(h, segments, cancelled);
  }

  // The log without the streamed deltas.
  std::vector<std::string> steps() const {
    // Deltas depend on how text is streamed; steps keeps only the events whose order the tests
    // check.
    std::vector<std::string> out;
    for (const auto& line : log) {
      if (line.find(R"("type":"delta")") == std::string::npos) out.push_back(line);
    }
    return out;
  }
};

std::string segment(int index, const std::string& text) {
  // Builds the exact JSON text of a segment event, with keys in emission order.
  return R"({"type":"segment","segment":)" + std::to_string(index) + R"(,"text":")" + text + R"("})";
}
const std::string kRemote = R"({"type":"engine","kind":"remote"})";
const std::string kLocal = R"({"type":"engine","kind":"local"})";

// With no segments the engine is still announced first, and the session ends with an empty,
// unformatted done.
TEST(TranscriptionTask, NoSegmentEndsWithAnEmptyDone) {
  TaskBed bed;
  bed.run(0);
  EXPECT_EQ(bed.steps(), (std::vector<std::string>{kRemote, R"({"type":"done","text":"","formatted":false})", "end"}));
}

TEST(TranscriptionTask, SegmentsAreCleanedFormattedRecordedThenDone) {
  TaskBed bed;
  // The first text is trimmed; the second is reported as an empty segment and left out of the
  // formatting text; "point à la ligne" becomes ".\n". Usage counts 4 words: bonjour, à, tous.,
  // merci. Each line is then formatted on its own.
  bed.outcomes = {Outcome("  bonjour à tous point à la ligne "), Outcome("Sous-titrage ST' 501"), Outcome("merci")};
  bed.run(3);
  EXPECT_EQ(bed.steps(), (std::vector<std::string>{
                             kRemote, segment(0, "bonjour à tous point à la ligne"), segment(1, ""),
                             segment(2, "merci"),
                             R"({"type":"formatting","text":"bonjour à tous.\nmerci"})",
                             "usage 4 cloud",
                             R"({"type":"done","text":"Bonjour à tous..\nMerci.","formatted":true})",
                             "end"}));
  // Every delta carries its segment's index.
  EXPECT_NE(std::find(bed.log.begin(), bed.log.end(), R"({"type":"delta","segment":2,"text":"merci"})"),
            bed.log.end());
}

// Choosing local calls ensure_module right after the engine event and before any transcription.
TEST(TranscriptionTask, LocalChoiceMakesTheModuleReadyFirst) {
  TaskBed bed;
  bed.chosen = false;
  bed.run(1);
  EXPECT_EQ(bed.steps()[0], kLocal);
  EXPECT_EQ(bed.steps()[1], "module");
  EXPECT_EQ(bed.transcribed, std::vector<std::string>{"local 1"});
}

// A failed engine choice yields only its error, an empty done and the end; no segment reaches
// transcribe.
TEST(TranscriptionTask, ARefusedEngineDropsEverySegment) {
  TaskBed bed;
  bed.chosen = fail("L'IA cloud n'est pas configurée (réglages).");
  bed.run(2);
  EXPECT_EQ(bed.steps(), (std::vector<std::string>{
                             R"({"type":"error","message":"L'IA cloud n'est pas configurée (réglages)."})",
                             R"({"type":"done","text":"","formatted":false})", "end"}));
  EXPECT_TRUE(bed.transcribed.empty());
}

// The local model cannot be made ready at the start: automatic mode goes to the cloud when it
// is configured, with the same notice as a later segment's switch; otherwise nothing is
// transcribed and the reason shows.
TEST(TranscriptionTask, WithoutTheLocalModuleAutomaticModeStartsOnTheCloud) {
  // The same download failure text is expected both as an error and as the first half of the
  // notice.
  const std::string reason = "Téléchargement impossible : l'adresse du modèle ne répond pas.";
  const std::vector<std::string> unusable = {kLocal, "module", R"({"type":"error","message":")" + reason + R"("})",
                                             R"({"type":"done","text":"","formatted":false})", "end"};
  struct Case {
    const char* name;
    settings::EngineMode mode;
    std::string remote_url;
    std::vector<std::string> steps;
    std::vector<std::string> transcribed;
  };
  // In automatic mode with a cloud address, the reason is followed by the cloud notice and a
  // remote engine event. An address of only blanks (" \t") counts as unconfigured, as does local
  // mode, and both stop with the reason.
  const std::vector<Case> cases = {
      {"auto, cloud configured", settings::EngineMode::Auto, "http://nuage.example/v1",
       {kLocal, "module",
        R"({"type":"notice","message":")" + reason + R"( Transcription par l'IA cloud, en France."})", kRemote,
        segment(0, "un"), segment(1, "deux"), R"({"type":"formatting","text":"un deux"})", "usage 2 cloud",
        R"({"type":"done","text":"Un deux.","formatted":true})", "end"},
       {"cloud 1", "cloud 2"}},
      {"auto, blank cloud", settings::EngineMode::Auto, " \t", unusable, {}},
      {"local mode", settings::EngineMode::Local, "http://nuage.example/v1", unusable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskBed bed;
    bed.settings.engine_mode = c.mode;
    bed.settings.remote_url = c.remote_url;
    // Starting on local with the module unready is what forces the first-segment decision under
    // test.
    bed.chosen = false;
    bed.module_ready = false;
    bed.outcomes = {Outcome("un"), Outcome("deux")};
    bed.run(2);
    EXPECT_EQ(bed.steps(), c.steps);
    EXPECT_EQ(bed.transcribed, c.transcribed);
  }
}

// Automatic mode, the cloud unreachable: the local engine takes over from 7.0 GiB, with the
// same segment and index; at 6.9 the session stops transcribing.
TEST(TranscriptionTask, FallbackFromTheCloudDependsOnTheMemory) {
  // Trace at 7.0: cloud 1 gives "un"; cloud 2 gets kCloudDown; the same segment is retried as
  // local 2 and keeps index 1; local 3 gives "trois". Usage is then charged to the local engine.
  // At 6.9 the done text is "un", unformatted, and no usage is recorded.
  struct Case {
    double ram;
    bool module_ready;
    std::vector<std::string> steps;
    std::vector<std::string> transcribed;
  };
  const std::vector<Case> cases = {
      {7.0, true,
       {kRemote, segment(0, "un"),
        R"({"type":"notice","message":"Le serveur sorvel est injoignable (connexion Internet ?). Transcription sur cet ordinateur."})",
        kLocal, "module", segment(1, "deux"), segment(2, "trois"),
        R"({"type":"formatting","text":"un deux trois"})", "usage 3 local",
        R"({"type":"done","text":"Un deux trois.","formatted":true})", "end"},
       {"cloud 1", "cloud 2", "local 2", "local 3"}},
      {6.9, true,
       {kRemote, segment(0, "un"),
        R"({"type":"error","message":"Le serveur sorvel est injoignable (connexion Internet ?)."})",
        R"({"type":"done","text":"un","formatted":false})", "end"},
       {"cloud 1", "cloud 2"}},
      // The local module cannot be made ready either: its reason, and the segment is dropped.
      {7.0, false,
       {kRemote, segment(0, "un"),
        R"({"type":"notice","message":"Le serveur sorvel est injoignable (connexion Internet ?). Transcription sur cet ordinateur."})",
        kLocal, "module",
        R"({"type":"error","message":"Téléchargement impossible : l'adresse du modèle ne répond pas."})",
        R"({"type":"done","text":"un","formatted":false})", "end"},
       {"cloud 1", "cloud 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ram);
    TaskBed bed;
    bed.ram = c.ram;
    bed.module_ready = c.module_ready;
    // The queue is consumed in call order: "un" goes to cloud 1, kCloudDown to cloud 2, and
    // whichever calls follow take "deux" and "trois".
    bed.outcomes = {Outcome("un"), std::unexpected(kCloudDown), Outcome("deux"), Outcome("trois")};
    bed.run(3);
    EXPECT_EQ(bed.steps(), c.steps);
    EXPECT_EQ(bed.transcribed, c.transcribed);
  }
}

// Each case stops after one failing attempt, or after a single retry, and nothing after it is
// transcribed.
TEST(TranscriptionTask, FailuresWithoutASwitch) {
  struct Case {
    const char* name;
    settings::EngineMode mode;
    std::string remote_url;
    Result<bool> chosen;
    std::deque<Outcome> outcomes;
    std::string error;
    std::vector<std::string> transcribed;
  };
  const std::vector<Case> cases = {
      {"remote mode", settings::EngineMode::Remote, "http://n/v1", true, {std::unexpected(kCloudDown)},
       kCloudDown.text, {"cloud 1"}},
      {"refused audio", settings::EngineMode::Auto, "http://n/v1", true, {std::unexpected(kRefused)},
       kRefused.text, {"cloud 1"}},
      {"blank cloud", settings::EngineMode::Auto, "   ", false, {std::unexpected(kLocalDown)},
       kLocalDown.text, {"local 1"}},
      // The retried segment fails too: its text, and no third attempt.
      {"retry fails", settings::EngineMode::Auto, "http://n/v1", false,
       {std::unexpected(kLocalDown), std::unexpected(kRefused)}, kRefused.text, {"local 1", "cloud 1"}},
  };
  // Each case runs on a fresh bed, so outcomes and logs never leak between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskBed bed;
    bed.settings.engine_mode = c.mode;
    bed.settings.remote_url = c.remote_url;
    bed.chosen = c.chosen;
    bed.outcomes = c.outcomes;
    bed.run(2);  // the second segment is dropped after the failure
    EXPECT_EQ(bed.transcribed, c.transcribed);
    auto steps = bed.steps();
    EXPECT_NE(std::find(steps.begin(), steps.end(), R"({"type":"error","message":")" + c.error + R"("})"), steps.end());
    // The last step is always "end", so the one before it must be the empty done.
    EXPECT_EQ(steps[steps.size() - 2], R"({"type":"done","text":"","formatted":false})");
  }
}

// An empty text is still reported as segment 0. The refused second segment stops the session, and
// the third is never transcribed.
TEST(TranscriptionTask, IndexesSkipDroppedSegmentsOnly) {
  TaskBed bed;
  bed.outcomes = {Outcome(""), std::unexpected(kRefused)};
  bed.run(3);
  EXPECT_EQ(bed.steps(), (std::vector<std::string>{kRemote, segment(0, ""),
                                                   R"({"type":"error","message":")" + kRefused.text + R"("})",
                                                   R"({"type":"done","text":"","formatted":false})", "end"}));
}

// The cancel is raised from inside transcribe, so the attempt under way still returns "texte".
TEST(TranscriptionTask, CancelDuringListeningAndDuringAnAttempt) {
  struct Case {
    const char* name;
    std::size_t cancel_during;  // the segment whose transcription sees the cancel
    std::vector<std::string> transcribed;
  };
  const std::vector<Case> cases = {{"during the first", 1, {"cloud 1"}}, {"during the second", 2, {"cloud 1", "cloud 2"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskBed bed;
    bed.during_transcription = [&](std::size_t size) {
      if (size == c.cancel_during) raise(bed.cancelled);
    };
    bed.run(3);
    EXPECT_EQ(bed.transcribed, c.transcribed);
    auto steps = bed.steps();
    // The segment under way is still reported; no done, and the slot is emptied.
    EXPECT_EQ(steps[steps.size() - 2], segment(static_cast<int>(c.cancel_during) - 1, "texte"));
    EXPECT_EQ(steps.back(), "end");
  }
}

TEST(TranscriptionTask, WordsAreRunsOfNonWhiteSpace) {
  // The non-breaking space separates words like any other white space: Bonjour, / ça / va / ? /
  // Oui / merci gives 6.
  EXPECT_EQ(count_words("Bonjour, ça va ?\n\nOui\u00a0merci"), 6u);
  EXPECT_EQ(count_words("  "), 0u);
}

}  // namespace
}  // namespace sorvel::dictation
