/*
 * Implements the engine declared in engine.hpp. The status is derived from the model files on
 * first read, then changed only under `server_mutex_` (and `status_mutex_` inside it). Each change
 * queues an event that `send_events` delivers after the locks are released. A start is claimed
 * single-flight and numbered, then runs the bring-up, which ends in `hand_over` storing the server
 * and "ready". The per-server watcher thread reports a crash through `server_ended` and
 * `lose_server`. `ensure_ready` polls the status until its own start succeeds, fails or is
 * refused, and `complete` streams one answer from the cloud or from the held local server.
 */
#include "llm/engine.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "base/diag.hpp"
#include "base/runtime.hpp"
#include "llm/download.hpp"
#include "platform/system_info.hpp"
#include "settings/settings.hpp"

namespace sorvel::llm {
namespace {

// Against the 180 s `kReadyDeadline` this gives at most 180000 / 250 = 720 polls per readiness
// wait.
constexpr std::chrono::milliseconds kReadyPoll{250};
constexpr const char* kHungText = "L'IA locale ne répond plus.";
constexpr const char* kNotInstalled =
    "L'IA locale n'est pas installée : télécharge-la depuis les réglages de sorvel.";

// Joins a former watcher; one that is the calling thread (a listener it called stopping the
// engine) has nothing left to do and is let go.
void retire(std::jthread watcher) {
  // Any other watcher is joined when `watcher` is destroyed at the end of this function (a jthread
  // requests stop, then joins). A thread cannot join itself, so that case is detached instead.
  if (watcher.joinable() && watcher.get_id() == std::this_thread::get_id()) watcher.detach();
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// An installed model reads "starting" even though nothing runs yet, and it wins over a partial
// file. A 1 GB ".part" alone gives Downloading{1000000000, 3349516256}.
EngineStatus derive_status() {
  const auto model = model_path();
  if (file_length(model)) return {EngineStatus::Starting{}};
  if (auto part = file_length(part_path(model))) {
    return {EngineStatus::Downloading{*part, MAIN_MODEL.size}};
  }
  return {EngineStatus::Missing{MAIN_MODEL.size}};
}

}  // namespace

// Each branch writes "state" first, so it leads the ordered object. The final `else` can only be
// `Error`, the fifth alternative.
OrderedJson EngineStatus::serialize() const {
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Missing>) {
          out["state"] = "missing";
          out["total"] = s.total;
        } else if constexpr (std::is_same_v<T, Downloading>) {
          out["state"] = "downloading";
          out["downloaded"] = s.downloaded;
          out["total"] = s.total;
        } else if constexpr (std::is_same_v<T, Starting>) {
          out["state"] = "starting";
        } else if constexpr (std::is_same_v<T, Ready>) {
          out["state"] = "ready";
        } else {
          out["state"] = "error";
          out["message"] = s.message;
        }
      },
      value);
  return out;
}

// The function-local static is computed once, on first call. For example, 17179869184 bytes gives
// 16.0.
double total_ram_gb() {
  static const double gb =
      static_cast<double>(platform::total_memory_bytes()) / (1024.0 * 1024.0 * 1024.0);
  return gb;
}

// The guard is declared after `watcher`, so the lock is released before the moved-out watcher is
// joined. A watcher blocked in `lose_server` on `server_mutex_` can therefore finish.
Engine::~Engine() {
  // The watcher uses the other members: it ends before any of them goes.
  std::jthread watcher;
  std::lock_guard lock(server_mutex_);
  watcher = std::move(watcher_);
}

void Engine::set_status_listener(StatusListener listener) { listener_ = std::move(listener); }
void Engine::set_bring_up(BringUp bring_up) { bring_up_ = std::move(bring_up); }
void Engine::set_server_exit_listener(ServerExitListener listener) {
  exit_listener_ = std::move(listener);
}

EngineStatus Engine::status() {
  std::lock_guard lock(status_mutex_);
  if (!status_) status_ = derive_status();
  return *status_;
}

// The payload is built before `status_mutex_` is taken. An error remembers the current start
// number, which `ensure_ready` compares with the start it awaits.
void Engine::store_locked(EngineStatus status, bool ends_start) {
  OrderedJson payload = status.serialize();
  std::lock_guard lock(status_mutex_);
  if (status.is<EngineStatus::Error>()) error_attempt_ = attempts_;
  status_ = std::move(status);
  pending_events_.push_back(std::move(payload));
  if (ends_start) starting_ = false;
}

std::pair<EngineStatus, std::uint64_t> Engine::status_and_attempt() {
  std::lock_guard lock(status_mutex_);
  if (!status_) status_ = derive_status();
  return {*status_, status_->is<EngineStatus::Error>() ? error_attempt_ : 0};
}

// Only one thread drains at a time, and the lock is dropped around each listener call. Events
// queued meanwhile by other threads are sent by the draining thread, in order.
void Engine::send_events() {
  std::unique_lock lock(status_mutex_);
  if (sending_) return;
  sending_ = true;
  while (!pending_events_.empty()) {
    OrderedJson event = std::move(pending_events_.front());
    pending_events_.pop_front();
    lock.unlock();
    if (listener_) listener_(event);
    lock.lock();
  }
  sending_ = false;
}

void Engine::set_status(EngineStatus status) {
  {
    std::lock_guard lock(server_mutex_);
    if (status.is<EngineStatus::Ready>() && !server_) {
      diag::line("Moteur : état « prêt » refusé, aucun serveur ne tourne");
      return;
    }
    store_locked(std::move(status));
  }
  send_events();
}

// Each held server gets a new serial, captured by its watcher, so the late end of a replaced
// server is ignored by `lose_server`. When `exit_watch` fails, `watcher_` stays empty and the
// server runs unwatched.
std::jthread Engine::watch_locked() {
  std::jthread former = std::move(watcher_);
  const std::uint64_t serial = ++server_serial_;
  auto watch = server_->exit_watch();
  if (!watch) {
    diag::line("Moteur : fin de llama-server non surveillée : {}", watch.error());
    return former;
  }
  // Only a true result from `wait` leads to `server_ended`; the stop raised when the jthread is
  // joined ends the wait without it.
  watcher_ = std::jthread([this, serial, watch = std::move(*watch)](std::stop_token stop) mutable {
    if (watch.wait(stop)) server_ended(serial);
  });
  return former;
}

// When `exited` reports no exit, `why` yields nothing and the server is kept.
void Engine::server_ended(std::uint64_t serial) {
  lose_server(serial, [this]() -> std::optional<std::string> {
    auto ended = server_->exited();
    if (!ended) return std::nullopt;
    return fmt::format("L'IA locale s'est arrêtée de façon inattendue ({}).",
                       exit_description(*ended));
  });
}

void Engine::lose_server(std::uint64_t serial,
                         const std::function<std::optional<std::string>()>& why) {
  std::optional<std::string> message;
  {
    // The watcher stays: it is joined by the next hand-over, stop or the destructor, which may
    // not happen on its own thread.
    std::lock_guard lock(server_mutex_);
    if (!server_ || serial != server_serial_) return;  // stopped or replaced: not an end
    message = why();
    if (!message) return;
    // Releasing raises `held_`, so the start's work still using this server sees its token raised.
    release_locked();
    audio_ = false;
    store_locked({EngineStatus::Error{*message}});
  }
  diag::line("Moteur : llama-server perdu après son démarrage : {}", *message);
  send_events();
  if (exit_listener_) exit_listener_();
}

// `held_` is raised even with no server, so the token given by the last hand-over is always raised
// once the engine lets go.
void Engine::release_locked() {
  if (server_) {
    LocalServer::drop(std::move(*server_));
    server_.reset();
  }
  held_.request_stop();
}

// A fresh `stop_source` is made per server because a raised source cannot be lowered. On a
// refusal, `refused_attempt_` takes the current start number so that `refused_since` is true for
// waits on this start.
std::optional<std::stop_token> Engine::hand_over(LocalServer server, bool audio) {
  bool refused = false;
  std::stop_token held;
  std::jthread former;
  {
    std::lock_guard lock(server_mutex_);
    refused = awaiting_hand_over_ && hand_over_refused_;
    awaiting_hand_over_ = false;
    if (refused) {
      LocalServer::drop(std::move(server));
      {
        std::lock_guard status_lock(status_mutex_);
        refused_attempt_ = attempts_;
      }
      // An installed model derives to "starting", which is what a stopped engine reads.
      store_locked(derive_status());
    } else {
      release_locked();
      server_.emplace(std::move(server));
      held_ = std::stop_source();
      held = held_.get_token();
      audio_ = audio;
      former = watch_locked();
      store_locked({EngineStatus::Ready{}});
    }
  }
  retire(std::move(former));
  send_events();
  if (refused) return std::nullopt;
  return held;
}

// The refusal is only set while a start is between its claim and its hand-over. The status becomes
// "starting" only when a server was actually held.
void Engine::stop() {
  std::jthread watcher;
  {
    std::lock_guard lock(server_mutex_);
    if (awaiting_hand_over_) hand_over_refused_ = true;
    watcher = std::move(watcher_);
    if (server_) {
      release_locked();
      store_locked({EngineStatus::Starting{}});
    }
  }
  retire(std::move(watcher));
  send_events();
  audio_ = false;
}

std::optional<Endpoint> Engine::local_endpoint() {
  auto held = held_endpoint();
  if (!held) return std::nullopt;
  return std::move(held->first);
}

// The serial lets a hang watch name exactly this server, so losing it never takes out a later one.
std::optional<std::pair<Endpoint, std::uint64_t>> Engine::held_endpoint() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return std::nullopt;
  return std::pair{server_->endpoint(), server_serial_};
}

// Both locks are taken in the documented order. A running start keeps its number and loses its
// refusal; otherwise a new number is drawn, e.g. `attempts_` 3 gives {4, true}.
std::pair<std::uint64_t, bool> Engine::claim_start() {
  std::lock_guard lock(server_mutex_);
  std::lock_guard status_lock(status_mutex_);
  if (!status_) status_ = derive_status();
  if (status_->is<EngineStatus::Ready>()) return {0, false};
  if (starting_.exchange(true)) {
    hand_over_refused_ = false;
    return {attempts_, false};
  }
  awaiting_hand_over_ = true;
  hand_over_refused_ = false;
  return {++attempts_, true};
}

// On success `hand_over` has already stored the status, so only the flag is cleared. On failure
// the error and the cleared flag are stored in one step.
void Engine::run_start(std::stop_token stop) {
  Status outcome = bring_up_ ? bring_up_(*this, stop) : fail("L'IA locale n'est pas disponible.");
  {
    std::lock_guard lock(server_mutex_);
    awaiting_hand_over_ = false;
    if (outcome) {
      starting_ = false;
    } else {
      store_locked({EngineStatus::Error{outcome.error()}}, /*ends_start=*/true);
    }
  }
  send_events();
}

void Engine::start(std::stop_token stop) {
  if (claim_start().second) run_start(stop);
}

bool Engine::spawn_start(platform::Runtime& runtime) {
  return spawn_claimed(runtime, claim_start());
}

// If the runtime does not take the task, the claim is undone so that a later start is not blocked
// by a flag nobody will clear.
bool Engine::spawn_claimed(platform::Runtime& runtime, std::pair<std::uint64_t, bool> claim) {
  if (!claim.second) return false;
  if (runtime.spawn("engine-start", [this](std::stop_token stop) { run_start(stop); })) return true;
  std::lock_guard lock(server_mutex_);  // no task will run it: the claim is given back
  awaiting_hand_over_ = false;
  starting_ = false;
  return false;
}

Status Engine::ensure_ready(platform::Runtime& runtime, std::stop_token stop) {
  const EngineStatus current = status();
  if (current.is<EngineStatus::Ready>()) return {};
  if (current.is<EngineStatus::Missing>() || current.is<EngineStatus::Downloading>()) {
    return fail(kNotInstalled);
  }
  // The status was read from the files when the engine last started: the model may have been
  // deleted since (after a crash, say). Without it a start would download it.
  if (!file_length(model_path())) {
    {
      std::lock_guard lock(server_mutex_);
      // A status is stored only when nothing runs or starts, so a start in progress keeps the
      // status it set.
      if (!server_ && !starting_) store_locked(derive_status());
    }
    send_events();
    return fail(kNotInstalled);
  }
  // Only the outcome of the start waited for counts, not an earlier one's.
  auto claim = claim_start();
  std::uint64_t awaited = claim.first;
  spawn_claimed(runtime, claim);
  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("L'IA locale met trop de temps à démarrer.");
    }
    if (!platform::sleep_for(stop, kReadyPoll)) {
      return fail("L'IA locale met trop de temps à démarrer.");
    }
    auto [now, attempt] = status_and_attempt();
    if (now.is<EngineStatus::Ready>()) return {};
    if (const auto* error = std::get_if<EngineStatus::Error>(&now.value)) {
      // An error from an earlier start is ignored: with `awaited` 5, an error set by start 4 keeps
      // the wait going.
      if (attempt >= awaited) return fail(error->message);
    }
    if (refused_since(awaited)) return fail("L'IA locale a été arrêtée avant d'être prête.");
    // At this point the engine is neither ready nor in error for this start, and no start runs, so
    // its server was lost after the hand-over and a new start is claimed.
    if (!starting_) {
      // The start waited for has ended, and its server has already gone.
      claim = claim_start();
      awaited = claim.first;
      spawn_claimed(runtime, claim);
    }
  }
}

bool Engine::refused_since(std::uint64_t attempt) {
  std::lock_guard lock(status_mutex_);
  return attempt > 0 && refused_attempt_ >= attempt;
}

// A status of 0 or any other non-2xx answer leaves the verdict as it is; only a 2xx for the same
// token clears a refusal.
void Engine::note_cloud_answer(const std::string& token, int status) {
  std::lock_guard lock(refused_mutex_);
  if (status == 401 || status == 403) {
    refused_token_ = token;
  } else if (status >= 200 && status <= 299 && refused_token_ == token) {
    refused_token_.reset();
  }
}

bool Engine::cloud_token_refused(const std::string& token) const {
  std::lock_guard lock(refused_mutex_);
  return refused_token_ == token;
}

std::expected<std::string, ChatError> Engine::complete(platform::Runtime& runtime,
                                                       const settings::Settings& settings, bool cloud,
                                                       const std::vector<Message>& messages,
                                                       float temperature, std::uint32_t max_tokens,
                                                       const EventSink& on_event,
                                                       std::stop_token stop) {
  auto send = [&](RunEvent event) {
    if (on_event) on_event(event);
  };
  // First, so that the page knows which engine was chosen even when it then fails.
  send({RunEvent::Engine{cloud ? "remote" : "local"}});

  using Kind = ChatError::Kind;
  Endpoint endpoint;
  std::optional<std::pair<Endpoint, std::uint64_t>> held;
  // It owns nothing until the local branch takes it, so a cloud run never holds `local_use_`.
  std::shared_lock<std::shared_mutex> use;
  if (cloud) {
    endpoint = settings::cloud_endpoint(settings);
  } else {
    if (auto ready = ensure_ready(runtime, stop); !ready) {
      return std::unexpected(ChatError{Kind::Unavailable, ready.error()});
    }
    // A restart for the dictation module waits for this run to end before it stops the server.
    use = std::shared_lock(local_use_);
    // A restart may have stopped the server between `ensure_ready` and taking `local_use_`, so the
    // held server is read again under the shared lock.
    held = held_endpoint();
    if (!held) {
      return std::unexpected(ChatError{Kind::Unavailable, "L'IA locale n'est pas encore prête."});
    }
    endpoint = held->first;
  }

  // The request ends when the caller stops it or when the local server is found hung.
  platform::EitherStop cut(stop, {});
  std::optional<HangWatch> watch;
  if (held) {
    watch.emplace(health_request(endpoint), hang_bound_, [this, &cut, serial = held->second] {
      cut.request_stop();
      lose_server(serial, [] { return std::optional<std::string>(kHungText); });
    });
  }
  std::string answer;
  auto streamed = stream_chat(
      endpoint, messages, temperature, max_tokens,
      [&](std::string_view piece) {
        answer.append(piece);
        send({RunEvent::Delta{std::string(piece)}});
      },
      cut.token());
  if (watch) watch->finish();
  // A hang wins over whatever error the cut stream reported, because the cut itself produced that
  // error.
  if (watch && watch->hung()) {
    return std::unexpected(ChatError{Kind::Unavailable, kHungText, !answer.empty()});
  }
  // A failed stream passes its own status, so a 401 or 403 marks the access code refused.
  if (cloud) note_cloud_answer(endpoint.api_key, streamed ? 200 : streamed.error().status);
  if (!streamed) {
    ChatError error = std::move(streamed.error());
    error.streamed = !answer.empty();
    return std::unexpected(std::move(error));
  }
  return answer;
}

}  // namespace sorvel::llm
