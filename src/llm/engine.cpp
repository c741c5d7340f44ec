#include "llm/engine.hpp"

#include <sys/stat.h>

#include <chrono>

#include "base/diag.hpp"
#include "llm/download.hpp"
#include "platform/runtime.hpp"
#include "platform/system_info.hpp"

namespace sorvel::llm {
namespace {

constexpr std::chrono::seconds kReadyDeadline{180};
constexpr std::chrono::milliseconds kReadyPoll{250};

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

EngineStatus derive_status() {
  const auto model = model_path();
  if (file_length(model)) return {EngineStatus::Starting{}};
  if (auto part = file_length(part_path(model))) {
    return {EngineStatus::Downloading{*part, MAIN_MODEL.size}};
  }
  return {EngineStatus::Missing{MAIN_MODEL.size}};
}

}  // namespace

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

double total_ram_gb() {
  static const double gb =
      static_cast<double>(platform::total_memory_bytes()) / (1024.0 * 1024.0 * 1024.0);
  return gb;
}

Engine::~Engine() = default;

void Engine::set_status_listener(StatusListener listener) { listener_ = std::move(listener); }
void Engine::set_bring_up(BringUp bring_up) { bring_up_ = std::move(bring_up); }

EngineStatus Engine::status() {
  std::lock_guard lock(status_mutex_);
  if (!status_) status_ = derive_status();
  return *status_;
}

void Engine::store_locked(EngineStatus status) {
  OrderedJson payload = status.serialize();
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
  pending_events_.push_back(std::move(payload));
}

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

void Engine::hand_over(LocalServer server, bool audio) {
  {
    std::lock_guard lock(server_mutex_);
    if (server_) {
      LocalServer::drop(std::move(*server_));
      server_.reset();
    }
    server_.emplace(std::move(server));
    audio_ = audio;
    store_locked({EngineStatus::Ready{}});
  }
  send_events();
}

void Engine::stop() {
  {
    std::lock_guard lock(server_mutex_);
    if (server_) {
      LocalServer::drop(std::move(*server_));
      server_.reset();
      store_locked({EngineStatus::Starting{}});
    }
  }
  send_events();
  audio_ = false;
}

std::optional<Endpoint> Engine::local_endpoint() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return std::nullopt;
  return Endpoint{server_->base_url(), server_->api_key(), false};
}

void Engine::start(std::stop_token stop) {
  if (status().is<EngineStatus::Ready>()) return;
  if (starting_.exchange(true)) return;
  Status outcome = bring_up_ ? bring_up_(*this, stop) : fail("L'IA locale n'est pas disponible.");
  if (!outcome) set_status({EngineStatus::Error{outcome.error()}});
  starting_ = false;
}

bool Engine::spawn_start(platform::Runtime& runtime) {
  return runtime.spawn("engine-start", [this](std::stop_token stop) { start(stop); });
}

Status Engine::ensure_ready(platform::Runtime& runtime, std::stop_token stop) {
  EngineStatus current = status();
  if (current.is<EngineStatus::Ready>()) return {};
  if (current.is<EngineStatus::Missing>() || current.is<EngineStatus::Downloading>()) {
    return fail("L'IA locale n'est pas installée : télécharge-la depuis les réglages de sorvel.");
  }
  spawn_start(runtime);
  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("L'IA locale met trop de temps à démarrer.");
    }
    if (!platform::sleep_for(stop, kReadyPoll)) {
      return fail("L'IA locale met trop de temps à démarrer.");
    }
    current = status();
    if (current.is<EngineStatus::Ready>()) return {};
    if (const auto* error = std::get_if<EngineStatus::Error>(&current.value)) {
      return fail(error->message);
    }
  }
}

}  // namespace sorvel::llm
