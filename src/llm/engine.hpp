#pragma once
// The engine state: one per process, owned by the application. It holds the status shown to
// the pages, the running local server, the single-flight start flag and the audio-module lock.
//
// Locks, always taken in this order: `server_mutex_` (the server slot; held while a server is
// stopped, so a reader behind a stop waits until the process has ended), then `status_mutex_`
// (held only to copy, derive or replace the status and queue its event). The status and the
// server slot change together under the server lock: "ready" always means a server is held,
// and a stopped engine reads "starting". Events are sent after both locks are released, in the
// order the statuses were stored.
//
// A stop that comes while a start is still on its way to its hand-over refuses that hand-over:
// the new server is stopped at once, so the engine never ends "ready" after it was told to
// stop. The refused start then stores the status its files give (installed and not running:
// "starting") and sends it, and every readiness wait that followed it fails at once. A start
// asked for after the stop (keep-ready turned on again, a readiness wait) takes the refusal
// back: the latest wish wins. Every start is numbered, and an error status or a refusal
// remembers the start that set it, so a readiness wait never takes an earlier start's outcome
// for its own.
//
// The held server is watched by a thread of the engine's own (`watcher_`, replaced under
// `server_mutex_`, joined with no lock held). When the server's process ends without a stop,
// that thread takes the server out under the server lock, stores an error status, sends it,
// then calls the exit listener with no lock held. A local completion watches the server's
// health while it waits (see hang_watch.hpp): a server that stops answering is taken out and
// stopped in the same way, on the watch's thread, and the completion ends.

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/endpoint.hpp"
#include "base/json.hpp"
#include "base/message.hpp"
#include "base/result.hpp"
#include "llm/chat.hpp"
#include "llm/hang_watch.hpp"
#include "llm/run_event.hpp"
#include "llm/server.hpp"

namespace sorvel::platform {
class Runtime;
}
namespace sorvel::settings {
struct Settings;
}

namespace sorvel::llm {

struct EngineStatus {
  struct Missing {
    std::uint64_t total = 0;  // bytes to download
    bool operator==(const Missing&) const = default;
  };
  struct Downloading {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Starting {
    bool operator==(const Starting&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Missing, Downloading, Starting, Ready, Error> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // {"state": …} followed by the variant's own keys, in that order.
  OrderedJson serialize() const;

  bool operator==(const EngineStatus&) const = default;
};

// How long a wait for the local engine to be ready may last.
inline constexpr std::chrono::seconds kReadyDeadline{180};

// Total physical memory in GiB (bytes / 1024³), read once per process.
double total_ram_gb();

class Engine {
 public:
  // Receives every status that `set_status` stores, serialised; the host sends it to every
  // window as "engine-status". Called with no engine lock held, one event at a time.
  using StatusListener = std::function<void(const OrderedJson&)>;
  // The body of one start (downloads, launch, health wait, hand-over, warm-up).
  using BringUp = std::function<Status(Engine&, std::stop_token)>;
  // Told that the held server's process ended on its own, after the error status was sent; on
  // the watching thread, with no engine lock held. It may ask a start (`spawn_start`), never
  // stop the engine.
  using ServerExitListener = std::function<void()>;

  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Wiring, done once at start-up before the engine is shared.
  void set_status_listener(StatusListener listener);
  void set_bring_up(BringUp bring_up);
  void set_server_exit_listener(ServerExitListener listener);
  // How long the server may leave its health check unanswered during a completion.
  void set_hang_bound(std::chrono::milliseconds bound) { hang_bound_ = bound; }

  // The stored status; the first read derives it from the model files on disk (sending
  // nothing).
  EngineStatus status();

  // Stores `status` and sends it to the listener. "ready" is only stored by `hand_over`,
  // together with its server; here it is refused while no server is held.
  void set_status(EngineStatus status);

  // The hand-over of a start: stops any server still held, stores `server`, records whether it
  // runs with the audio projector, starts watching its process and sets "ready", all under the
  // server lock. Returns a token raised as soon as the engine no longer holds `server`
  // (stopped, ended, replaced), for the work that the start still does with it. Nothing when a
  // stop came during this start: `server` is then stopped and the status derived from the
  // files is stored and sent.
  std::optional<std::stop_token> hand_over(LocalServer server, bool audio);

  // Takes the running server out and stops it (waiting until its process has ended); when
  // there was one, the status becomes "starting". Then clears the audio flag.
  void stop();

  // Where to reach the running server (a copy of its socket and key); nothing when none runs.
  std::optional<Endpoint> local_endpoint();

  // Single-flight start: does nothing when the status is ready or another start runs (whose
  // refused hand-over it takes back); otherwise runs the bring-up and turns its failure into
  // the error status.
  void start(std::stop_token stop = {});

  // Starts `start` as a task of its own on `runtime`, nobody waiting for it; nothing is
  // spawned while a start already runs (its refused hand-over is taken back). True when a
  // task was started.
  bool spawn_start(platform::Runtime& runtime);

  // Waits until the local engine is ready, starting it when needed: fails at once when the
  // model is not installed (or still downloading; the model file is looked for whenever the
  // engine is not ready) or when a stop refused the start it waits for, and after 180 s
  // without ready or error. A start that ends without leaving the engine ready or in error
  // (its server was stopped after its hand-over) is followed by a new one.
  [[nodiscard]] Status ensure_ready(platform::Runtime& runtime, std::stop_token stop = {});

  using EventSink = std::function<void(const RunEvent&)>;

  // One chat completion on the chosen engine (`cloud`), streamed: sends `on_event` the engine
  // used first, then each text piece as it arrives, and returns the whole answer. A failure
  // says whether some text had already arrived (`streamed`). A local server that stops
  // answering its health check for the hang bound ends the completion ("L'IA locale ne
  // répond plus.") and is stopped as after a crash. Nothing is retried here.
  [[nodiscard]] std::expected<std::string, ChatError> complete(platform::Runtime& runtime,
                                                 const settings::Settings& settings, bool cloud,
                                                 const std::vector<Message>& messages,
                                                 float temperature, std::uint32_t max_tokens,
                                                 const EventSink& on_event,
                                                 std::stop_token stop = {});

  // The cloud's verdict on an access code (`status` 0: no answer): a 401 or 403 marks `token`
  // refused until the cloud takes it again, so that the settings ask for a new code.
  void note_cloud_answer(const std::string& token, int status);
  bool cloud_token_refused(const std::string& token) const;

  bool starting() const { return starting_.load(); }
  bool audio() const { return audio_.load(); }

  // Taken by the dictation-module check for a whole installation and restart.
  std::mutex& audio_lock() { return audio_lock_; }
  // Held shared by a local completion while it streams; held exclusively to stop the server
  // for a restart, which therefore never cuts a streaming answer.
  std::shared_mutex& local_use() { return local_use_; }

 private:
  // Stores a status and queues its event; the caller holds `server_mutex_`. With
  // `ends_start`, the start flag is cleared in the same step, so a reader that sees the status
  // also sees that no start runs.
  void store_locked(EngineStatus status, bool ends_start = false);
  // The status, and for an error the number of the start that set it (0 otherwise).
  std::pair<EngineStatus, std::uint64_t> status_and_attempt();
  // Begins a start unless one runs or the engine is ready, under the server lock: the number
  // of the start that runs from now on (this one or the one already running, whose refusal is
  // taken back; 0 when ready) and whether it is a new one.
  std::pair<std::uint64_t, bool> claim_start();
  // The body of a claimed start: the bring-up, its outcome, the start flag cleared.
  void run_start(std::stop_token stop);
  // Runs a new claim as a task of its own; a claim no task takes is given back.
  bool spawn_claimed(platform::Runtime& runtime, std::pair<std::uint64_t, bool> claim);
  // Whether a stop refused the hand-over of start `attempt` or of a later one.
  bool refused_since(std::uint64_t attempt);
  // Sends the queued events in order. Whoever finds another thread sending leaves its event to
  // that thread, so a listener may itself use the engine.
  void send_events();
  // Watches the server just stored; the caller holds `server_mutex_` and joins the returned
  // former watcher once it has released it.
  [[nodiscard]] std::jthread watch_locked();
  // The watched server `serial` has ended: unless it was stopped or replaced meanwhile, it is
  // taken out and the error status set.
  void server_ended(std::uint64_t serial);
  // Stops the held server, if any, and raises its token; the caller holds `server_mutex_`.
  void release_locked();
  // Server `serial` has ended (`why`, in French) without a stop: unless it was stopped or
  // replaced meanwhile, it is taken out, the error status stored and sent, and the exit
  // listener told.
  void lose_server(std::uint64_t serial, const std::function<std::optional<std::string>()>& why);
  // The held server's endpoint and serial number.
  std::optional<std::pair<Endpoint, std::uint64_t>> held_endpoint();

  std::mutex server_mutex_;
  std::optional<LocalServer> server_;
  std::uint64_t server_serial_ = 0;  // counts the servers held so far; under `server_mutex_`
  std::jthread watcher_;             // watches server `server_serial_`; under `server_mutex_`
  std::stop_source held_;            // raised when the engine lets server `server_serial_` go
  bool awaiting_hand_over_ = false;  // a start runs and has not handed its server over yet
  bool hand_over_refused_ = false;   // a stop came meanwhile; both under `server_mutex_`
  std::mutex status_mutex_;
  std::optional<EngineStatus> status_;
  std::uint64_t attempts_ = 0;       // starts begun so far; under `status_mutex_`
  std::uint64_t error_attempt_ = 0;  // the start that set the stored error
  std::uint64_t refused_attempt_ = 0;  // the last start whose hand-over was refused
  std::deque<OrderedJson> pending_events_;
  bool sending_ = false;
  std::atomic<bool> starting_{false};
  mutable std::mutex refused_mutex_;
  std::optional<std::string> refused_token_;  // under `refused_mutex_`
  std::atomic<bool> audio_{false};
  std::mutex audio_lock_;
  std::shared_mutex local_use_;

  StatusListener listener_;
  BringUp bring_up_;
  ServerExitListener exit_listener_;
  std::chrono::milliseconds hang_bound_ = kHangBound;
};

}  // namespace sorvel::llm
