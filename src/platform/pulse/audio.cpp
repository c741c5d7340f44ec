// The sound server through PulseAudio's client library, on a threaded main loop of its own per
// connection. Every call into the library holds the loop's lock; callbacks run on the loop's
// thread with that lock held and wake the waiting caller with a signal.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <utility>

#include "platform/audio.hpp"

namespace sorvel::platform {
namespace {

class PulseLoop;

// The lock of a loop, held for a scope.
class LoopLock {
 public:
  // The constructor locks and the destructor unlocks, so every return inside the scope releases
  // the loop. Copying is deleted, so each lock is released exactly once.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server: a main loop with its thread, and a context on it.
class PulseLoop {
 public:
  // Returns a loop whose context is ready, or an error text. On any early return the unique_ptr
  // destroys the partly built object, and the destructor releases only what was created.
  static std::expected<std::unique_ptr<PulseLoop>, std::string> connect();
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Reads the context's current error code, so it has to be called right after the failed call it
  // should describe.
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // With the lock held: waits until `op` has run its callbacks; false on a failed call.
  bool wait(pa_operation* op);

  // Told once, on the loop's thread, when the connection to the server fails after it was made.
  std::function<void()> on_lost;

 private:
  PulseLoop() = default;
  static void context_changed(pa_context* context, void* self);
  static void timed_out(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Tells the destructor whether the loop thread runs, and so whether it must take the lock and
  // stop it.
  bool started_ = false;
  // Set by timed_out on the loop thread and read by connect under the lock.
  bool timeout_ = false;
};

std::expected<std::unique_ptr<PulseLoop>, std::string> PulseLoop::connect() {
  std::unique_ptr<PulseLoop> self(new PulseLoop());
  self->loop_ = pa_threaded_mainloop_new();
  if (self->loop_ == nullptr) return std::unexpected("boucle audio impossible à créer");
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), "sorvel");
  if (self->context_ == nullptr) return std::unexpected("contexte audio impossible à créer");
  // The callback is installed before the thread starts and before connecting, so every state
  // change from the first step on wakes the waiting connect.
  pa_context_set_state_callback(self->context_, &PulseLoop::context_changed, self.get());
  if (pa_threaded_mainloop_start(self->loop_) < 0) return std::unexpected("boucle audio arrêtée");
  self->started_ = true;
  // Held for the connect call and the wait below. pa_threaded_mainloop_wait lets go of it while
  // sleeping, so callbacks can run.
  LoopLock lock(self->loop_);
  // Nothing is started on our behalf: a desktop without a sound server has no microphone.
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(self->last_error());
  }
  // The limit kAudioConnectTimeout becomes microseconds for a timer on the library's monotonic
  // clock.
  auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kAudioConnectTimeout).count());
  pa_time_event* timer =
      pa_context_rttime_new(self->context_, pa_rtclock_now() + usec, &PulseLoop::timed_out, self.get());
  pa_context_state_t state = pa_context_get_state(self->context_);
  // Each state change or the timer's firing wakes this loop. It ends on READY, on a failed or
  // terminated state, or once the timer has fired.
  while (PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY && !self->timeout_) {
    pa_threaded_mainloop_wait(self->loop_);
    state = pa_context_get_state(self->context_);
  }
  // The timer is freed before returning, so it cannot fire later.
  if (timer != nullptr) pa_threaded_mainloop_get_api(self->loop_)->time_free(timer);
  if (state == PA_CONTEXT_READY) return self;
  // A timeout while the state is still good means the server never answered. A failed state
  // reports the context's own error instead.
  if (self->timeout_ && PA_CONTEXT_IS_GOOD(state)) return std::unexpected("le serveur de son ne répond pas");
  return std::unexpected(self->last_error());
}

// The state callback is cleared under the lock before disconnecting, so context_changed and
// on_lost do not run during teardown. When the thread never started, no other thread touches the
// context, so no lock is taken.
PulseLoop::~PulseLoop() {
  if (context_ != nullptr) {
    if (started_) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    } else {
      pa_context_disconnect(context_);
    }
  }
  // This runs after the lock's scope has closed. The thread is stopped before the context and loop
  // are released, so no callback runs on freed objects.
  if (started_) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

// Runs on the loop thread with the lock held. Only FAILED is passed to on_lost, which is still
// empty during connect. Every change wakes the waiter in connect or PulseStream::start.
void PulseLoop::context_changed(pa_context* context, void* data) {
  auto* self = static_cast<PulseLoop*>(data);
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED && self->on_lost) self->on_lost();
  pa_threaded_mainloop_signal(self->loop_, 0);
}

// Only raises the flag and wakes connect, which frees the timer itself.
void PulseLoop::timed_out(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* self = static_cast<PulseLoop*>(data);
  self->timeout_ = true;
  pa_threaded_mainloop_signal(self->loop_, 0);
}

// Needs the lock. A null operation means the request could not be issued. Each callback signals,
// so the state is checked again after every reply. A cancelled operation also ends the wait and
// returns true.
bool PulseLoop::wait(pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
  return true;
}

// Lives on the caller's stack while wait runs. It names the loop to signal and the result the
// callbacks fill.
struct Listing {
  PulseLoop* loop;
  AudioSources* out;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* listing = static_cast<Listing*>(data);
  // info is null when the query fails, and default_source then keeps its previous value.
  if (info != nullptr && info->default_source_name != nullptr) {
    listing->out->default_source = info->default_source_name;
  }
  pa_threaded_mainloop_signal(listing->loop->loop(), 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  // The list callback runs once per source and once more with eol set to close the list, so only
  // real entries are stored. The third field is true for a source that monitors a sink.
  if (eol == 0 && info != nullptr && info->name != nullptr) {
    listing->out->sources.push_back({info->name, info->description ? info->description : "",
                                     info->monitor_of_sink != PA_INVALID_INDEX});
  }
  pa_threaded_mainloop_signal(listing->loop->loop(), 0);
}

// The format of a source, and the native-order variant the stream asks the server for.
std::pair<StreamFormat, pa_sample_format_t> stream_format(const pa_sample_spec& spec) {
  // Example: an S16BE source gives S16 named "i16", and the stream asks for S16NE, so the server
  // delivers samples in this machine's byte order.
  StreamFormat format{SampleFormat::Other, "", spec.rate, spec.channels};
  pa_sample_format_t wanted = spec.format;
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      format.format = SampleFormat::F32, format.format_name = "f32", wanted = PA_SAMPLE_FLOAT32NE;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      format.format = SampleFormat::S32, format.format_name = "i32", wanted = PA_SAMPLE_S32NE;
      break;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      format.format = SampleFormat::S16, format.format_name = "i16", wanted = PA_SAMPLE_S16NE;
      break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      // 24-bit formats stay Other, and the stream keeps the source's own format.
      format.format_name = "i24";
      break;
    default:  // 8-bit linear and companded formats
      // Every remaining format is labelled "u8" but stays Other, with its format unchanged.
      format.format_name = "u8";
      break;
  }
  return {format, wanted};
}

// found stays false when no source has the name, so open_audio_stream can tell a missing source
// from a failed query.
struct SourceSpec {
  PulseLoop* loop;
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

void on_source_spec(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* found = static_cast<SourceSpec*>(data);
  if (eol == 0 && info != nullptr) {
    found->found = true;
    found->spec = info->sample_spec;
    found->map = info->channel_map;
  }
  pa_threaded_mainloop_signal(found->loop->loop(), 0);
}

// Owns its own PulseLoop. Every callback receives this, so the destructor clears them all under
// the lock before the connection goes.
class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<PulseLoop> loop, StreamFormat format, StreamHandlers handlers)
      : loop_(std::move(loop)), format_(std::move(format)), handlers_(std::move(handlers)) {}
  ~PulseStream() override;

  const StreamFormat& format() const override { return format_; }

  // With the loop's lock held: creates and connects the record stream, waits until it runs.
  std::expected<void, std::string> start(const std::string& source, const pa_sample_spec& spec,
                                         const pa_channel_map& map);

 private:
  static void readable(pa_stream* stream, std::size_t, void* self);
  static void changed(pa_stream* stream, void* self);
  static void overflowed(pa_stream*, void* self);
  void end(const std::string& why);

  std::unique_ptr<PulseLoop> loop_;
  StreamFormat format_;
  StreamHandlers handlers_;
  pa_stream* stream_ = nullptr;
  // Both on the loop's thread or under its lock. A stream that never ran has no end to tell.
  bool running_ = false;
  // Makes on_end fire at most once, even when both the lost connection and the stream's failure
  // report an end.
  bool ended_ = false;
};

std::expected<void, std::string> PulseStream::start(const std::string& source,
                                                     const pa_sample_spec& spec,
                                                     const pa_channel_map& map) {
  stream_ = pa_stream_new(loop_->context(), "Dictée", &spec, &map);
  if (stream_ == nullptr) return std::unexpected(loop_->last_error());
  pa_stream_set_state_callback(stream_, &PulseStream::changed, this);
  pa_stream_set_read_callback(stream_, &PulseStream::readable, this);
  pa_stream_set_overflow_callback(stream_, &PulseStream::overflowed, this);
  // The lambda captures this. The destructor clears it under the lock before the stream's members
  // go away.
  loop_->on_lost = [this] { end("le serveur de son ne répond plus (" + loop_->last_error() + ")"); };
  // Blocks of about 20 ms: the server's default would deliver seconds at a time.
  pa_buffer_attr attr{};
  // A value of -1 leaves the field to the server.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // For 48000 Hz stereo float32, 20 ms is 960 frames of 8 bytes, so 7680 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
  // ADJUST_LATENCY makes the server size its latency from fragsize. DONT_MOVE keeps the stream on
  // this source instead of moving it elsewhere.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    return std::unexpected(loop_->last_error());
  }
  // The wait runs under the lock, and changed signals each state step. running_ turns true only at
  // READY, so a stream that fails while starting never calls on_end.
  while (true) {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) {
      running_ = true;
      return {};
    }
    if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(loop_->last_error());
    pa_threaded_mainloop_wait(loop_->loop());
  }
}

PulseStream::~PulseStream() {
  {
    // on_lost and the stream callbacks are cleared under the lock, so no handler runs on a
    // half-destroyed object. The connection is released only after this scope has closed.
    LoopLock lock(loop_->loop());
    loop_->on_lost = nullptr;
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  loop_.reset();  // stops the loop's thread: no handler runs after this
}

// Drains everything readable in one call. Each peek yields one fragment, handed to on_data as a
// span that holds only during the call. A size of 0 means nothing is left to read.
void PulseStream::readable(pa_stream* stream, std::size_t, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0) return;
    if (size == 0) return;
    if (bytes != nullptr && self->handlers_.on_data) {
      self->handlers_.on_data({static_cast<const std::byte*>(bytes), size});
    }
    pa_stream_drop(stream);  // a hole (no bytes) is dropped as well
  }
}

void PulseStream::changed(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  pa_stream_state_t state = pa_stream_get_state(stream);
  // end ignores this unless start has already reached READY. The signal below also wakes start's
  // wait on failures during setup.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    self->end("le micro ne donne plus de son (" + self->loop_->last_error() + ")");
  }
  pa_threaded_mainloop_signal(self->loop_->loop(), 0);
}

void PulseStream::overflowed(pa_stream*, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  // Reported as an error that does not end the stream.
  if (self->handlers_.on_error) self->handlers_.on_error("débordement du tampon d'entrée");
}

void PulseStream::end(const std::string& why) {
  // Ends are ignored before the stream ran or after one was already reported.
  if (!running_ || ended_) return;
  ended_ = true;
  if (handlers_.on_end) handlers_.on_end(why);
}

}  // namespace

std::expected<AudioSources, std::string> list_audio_sources() {
  // A connection is opened only for the listing and closed on return.
  auto connected = PulseLoop::connect();
  if (!connected) return std::unexpected(connected.error());
  PulseLoop& loop = **connected;
  AudioSources out;
  Listing listing{&loop, &out};
  // Declared after the connection, so the lock is released before the connection is destroyed.
  LoopLock lock(loop.loop());
  // Server info first for the default source, then the source list. A failure stops there, and the
  // second query is not made.
  if (!loop.wait(pa_context_get_server_info(loop.context(), &on_server_info, &listing)) ||
      !loop.wait(pa_context_get_source_info_list(loop.context(), &on_source_info, &listing))) {
    return std::unexpected(loop.last_error());
  }
  return out;
}

std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_audio_stream(
    const std::string& source, const PrepareStream& prepare) {
  using Kind = AudioOpenError::Kind;
  // Connects, finds the source's spec, lets the caller accept the format and give handlers, then
  // hands the connection to a stream and starts it.
  auto connected = PulseLoop::connect();
  if (!connected) return std::unexpected(AudioOpenError{Kind::NoServer, connected.error()});
  SourceSpec found{connected->get()};
  {
    // The scope ends before prepare, so the caller's code runs without the loop lock.
    LoopLock lock((*connected)->loop());
    if (!(*connected)->wait(pa_context_get_source_info_by_name(
            (*connected)->context(), source.c_str(), &on_source_spec, &found))) {
      return std::unexpected(AudioOpenError{Kind::Failed, (*connected)->last_error()});
    }
  }
  // A successful query with no entry means no source has that name.
  if (!found.found) return std::unexpected(AudioOpenError{Kind::NoSource, "source introuvable"});
  auto [format, wanted] = stream_format(found.spec);
  // The caller refuses the formats it cannot read; its text names the format.
  auto handlers = prepare(format);
  if (!handlers) return std::unexpected(AudioOpenError{Kind::Refused, handlers.error()});
  pa_sample_spec spec = found.spec;
  spec.format = wanted;
  // The raw loop is taken before the move below empties connected.
  pa_threaded_mainloop* loop = (*connected)->loop();
  // The stream now owns the connection. If start fails, the return destroys both.
  auto stream = std::make_unique<PulseStream>(std::move(*connected), format, std::move(*handlers));
  std::expected<void, std::string> started;
  {
    // start requires the loop's lock.
    LoopLock lock(loop);
    started = stream->start(source, spec, found.map);
  }
  if (!started) return std::unexpected(AudioOpenError{Kind::Failed, started.error()});
  return stream;
}

}  // namespace sorvel::platform
