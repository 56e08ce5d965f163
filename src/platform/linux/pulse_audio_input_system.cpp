/*
 * Records audio from a PulseAudio server through libpulse's threaded main loop. One Connection
 * owns the loop and a context that it makes when needed and replaces after the context fails.
 * Every public method takes the loop's lock, makes sure the context is ready, sends one
 * introspection request, and waits for its callback through run(), bounded by the operation
 * time-out. The context is subscribed to server and source events; each event is checked against
 * the remembered default source and per-source rates before matching listeners are posted to on
 * their own SerialQueue. PulseInputStream records mono float32 from one source and hands samples
 * to its receiver on libpulse's thread as they arrive.
 */
#include "platform/linux/pulse_audio_input_system.h"

#include <cmath>
#include <utility>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include "base/serial_queue.h"

namespace murmurel {

namespace {

// pa_context_errno may still be PA_OK after a failed call, so `fallback` keeps the result a
// failure. orFailure(PA_OK, PA_ERR_CONNECTIONREFUSED) gives PA_ERR_CONNECTIONREFUSED, while
// orFailure(PA_ERR_TIMEOUT, anything) gives PA_ERR_TIMEOUT.
AudioStatus orFailure(int error, int fallback) { return error != PA_OK ? error : fallback; }

}  // namespace

// The strings are copies. libpulse's pa_source_info is only valid inside the callback that
// receives it.
struct PulseAudioInputSystem::SourceFacts {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::uint32_t rate = 0;
  std::string bus;
  std::string api;
  std::string deviceClass;
};

// The main loop, the current context and the listeners. Everything here runs with the
// main loop's lock held: callers take it, and libpulse holds it around its callbacks.
class PulseAudioInputSystem::Connection {
 public:
  // If the loop cannot be created or started, `loop_` stays null. Lock then does nothing, and
  // ensureConnected reports PA_ERR_INTERNAL on every call.
  explicit Connection(Options options) : options_(std::move(options)), loop_(pa_threaded_mainloop_new()) {
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  // The context is dropped under the lock. The lock is released before the loop is stopped,
  // because stopping joins the loop's thread.
  ~Connection() {
    if (loop_ == nullptr) return;
    {
      Lock lock(*this);
      dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Lock {
   public:
    // The lock is held while libpulse runs its callbacks. A method holding it therefore never
    // races a callback over the connection's members.
    explicit Lock(Connection& connection) : loop_(connection.loop_) {
      if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() {
      if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // Connects when there is no usable connection. Callers on other threads may be
  // connecting at the same time (the wait lets go of the lock): they wait for the same
  // attempt instead of starting another.
  AudioStatus ensureConnected() {
    if (loop_ == nullptr) return PA_ERR_INTERNAL;
    // A context that is still connecting counts as good and is kept. A second caller therefore
    // ends up waiting on the same attempt instead of starting a new one.
    if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      dropContext();
      context_ = pa_context_new(api(), options_.applicationName.c_str());
      if (context_ == nullptr) return PA_ERR_INTERNAL;
      pa_context_set_state_callback(context_, &Connection::onContextState, this);
      pa_context_set_subscribe_callback(context_, &Connection::onSubscription, this);
      // An empty server string is passed as null, which lets libpulse look for the default server
      // itself.
      const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
      // With NOAUTOSPAWN, no server is started when none is running.
      if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const AudioStatus error = orFailure(pa_context_errno(context_), PA_ERR_CONNECTIONREFUSED);
        dropContext();
        return error;
      }
    }
    // The extra reference keeps this context alive if another caller replaces `context_` while
    // wait() has released the lock.
    pa_context* context = pa_context_ref(context_);
    const bool settled = wait([context] {
      const pa_context_state_t state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    AudioStatus status = PA_OK;
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      // `settled` false means the time-out passed while the context was still connecting.
      // Otherwise the context failed, and its own error is returned.
      status = settled ? orFailure(pa_context_errno(context), PA_ERR_CONNECTIONREFUSED) : AudioStatus{PA_ERR_TIMEOUT};
    } else if (context != context_) {
      status = PA_ERR_CONNECTIONTERMINATED;  // replaced while we waited
    } else if (!subscribed_) {
      // The subscription is made once per context. dropContext clears the flag so a replacement
      // context subscribes again.
      subscribed_ = true;
      // This lets onContextState tell a server that went away from a connection that never came
      // up, which is no news for the listeners.
      contextWasReady_ = true;
      // Always subscribed, listeners or not: the events are few and the listeners decide.
      bool done = false;
      status = run(pa_context_subscribe(context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                                     PA_SUBSCRIPTION_MASK_SOURCE),
                                        &Connection::onSuccess, &done),
                   done);
    }
    // The context is dropped only if it is still the current one. A replacement made by another
    // caller while the lock was released is left alone.
    if (status != PA_OK && context == context_) dropContext();
    pa_context_unref(context);
    return status;
  }

  // Waits, lock held, until `done` holds or the operation time-out passes. False on
  // time-out.
  template <typename Done>
  bool wait(Done done) {
    // When the condition already holds, no timer is armed at all.
    if (done()) return true;
    // The timer lives on the stack. It is freed below before this frame ends, so onTimer never
    // writes to a dead Timer.
    Timer timer{loop_};
    timeval deadline{};
    // The deadline is now plus the operation time-out, for example now + 200 ms in the
    // silent-server test.
    pa_timeval_add(pa_gettimeofday(&deadline),
                   static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              options_.operationTimeout)
                                              .count()));
    pa_time_event* event = api()->time_new(api(), &deadline, &Connection::onTimer, &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    api()->time_free(event);
    // The condition is checked again, so a completion that lands together with the timer still
    // counts as success.
    return done();
  }

  // Waits for one operation whose callback sets `done`.
  AudioStatus run(pa_operation* operation, const bool& done) {
    // A null operation means the request could not be sent. The context's error says why.
    if (operation == nullptr) {
      return context_ != nullptr ? orFailure(pa_context_errno(context_), PA_ERR_UNKNOWN) : PA_ERR_BADSTATE;
    }
    // The operation's own callbacks only record their result; its end wakes us.
    pa_operation_set_state_callback(operation, &Connection::onOperationState, this);
    // The wait also stops once the context fails, since a dead context completes no operation.
    wait([&] { return done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !contextGood(); });
    const bool running = pa_operation_get_state(operation) == PA_OPERATION_RUNNING;
    // A cancelled operation never calls back into the caller's (stack) state.
    if (running) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    // A callback that reported success counts as success, even if the context failed afterwards.
    if (done) return PA_OK;
    if (!contextGood()) {
      return context_ != nullptr ? orFailure(pa_context_errno(context_), PA_ERR_CONNECTIONTERMINATED)
                                 : AudioStatus{PA_ERR_CONNECTIONTERMINATED};
    }
    // An operation that is still running timed out. One that ended without its callback reporting
    // success, such as a reply with success 0, gives PA_ERR_UNKNOWN.
    return running ? PA_ERR_TIMEOUT : PA_ERR_UNKNOWN;
  }

  bool contextGood() const { return context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

  // The second argument 0 wakes the waiters without waiting for them to take the signal.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // What the listeners are told about is compared with these, so that they hear of a
  // change of the default source or of a source's rate, not of every volume change.
  void rememberDefaultSource(std::string name) { defaultSource_ = std::move(name); }
  // A remembered rate also makes change events for this source worth a query in onSubscription.
  void rememberRate(AudioDeviceId device, std::uint32_t rate) { sourceRates_[device] = rate; }

  AudioListenerId addListener(std::optional<AudioDeviceId> device, SerialQueue& queue,
                              std::function<void()> onChange) {
    // Ids start at 1 and are only ever incremented, so a removed id is never handed out again.
    const AudioListenerId id = nextListener_++;
    // Only a pointer to the queue is kept, so the queue must outlive the listener until
    // removeListener.
    listeners_[id] = ListenerEntry{device, &queue, std::move(onChange)};
    return id;
  }
  void removeListener(AudioListenerId id) { listeners_.erase(id); }

 private:
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  };
  struct ListenerEntry {
    std::optional<AudioDeviceId> device;  // nullopt: the default-input listener
    SerialQueue* queue;
    std::function<void()> onChange;
  };

  static void onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto* timer = static_cast<Timer*>(userdata);
    timer->fired = true;
    // Signalling wakes the wait() loop so it can see `fired`.
    pa_threaded_mainloop_signal(timer->loop, 0);
  }

  // The operation's end wakes run(). Its result is recorded by the operation's own callback.
  static void onOperationState(pa_operation*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

  static void onSuccess(pa_context*, int success, void* userdata) {
    // Only reached for operations still awaited: run() cancels the ones it gives up on.
    if (success) *static_cast<bool*>(userdata) = true;
  }

  static void onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    // Every state change wakes ensureConnected's wait, whether or not anyone else is told about
    // it.
    self->signal();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->contextWasReady_) {
      // The server went away, and every device with it.
      self->contextWasReady_ = false;
      // The remembered facts are cleared, so the first server info after a reconnect is always
      // news.
      self->defaultSource_.reset();
      self->sourceRates_.clear();
      // Every listener is notified, both the default-input one and each per-source one.
      self->notify([](const ListenerEntry&) { return true; });
    }
  }

  // Events name only what changed, not how: the facts are asked for, and compared
  // with what was known, before anyone is told.
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                             void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    // An event packs what changed (server or source) and how (new, change or remove) into one
    // value. The two masks split it.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      // Only the pointer is released here. The operation still runs, and onServerChange does the
      // work when the reply comes.
      if (pa_operation* operation = pa_context_get_server_info(context, &Connection::onServerChange, self)) {
        pa_operation_unref(operation);
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // A removed source can no longer be asked about. Its rate is forgotten and only its own
      // listeners are told.
      self->sourceRates_.erase(index);
      self->notify([index](const ListenerEntry& entry) { return entry.device == index; });
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_CHANGE &&
               self->sourceRates_.contains(index)) {
      if (pa_operation* operation =
              pa_context_get_source_info_by_index(context, index, &Connection::onSourceChange, self)) {
        pa_operation_unref(operation);
      }
    }
  }

  static void onServerChange(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (info == nullptr) return;
    std::string name = info->default_source_name != nullptr ? info->default_source_name : "";
    // `defaultSource_` is optional. After a reset it holds nothing, which never equals a string,
    // so any name then notifies.
    if (self->defaultSource_ == name) return;
    self->defaultSource_ = std::move(name);
    // Only the default-input listener, registered with no device, hears of a new default.
    self->notify([](const ListenerEntry& entry) { return !entry.device.has_value(); });
  }

  static void onSourceChange(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    // The call with `eol` set only marks the end of the list and carries no source.
    if (eol != 0 || info == nullptr) return;
    auto known = self->sourceRates_.find(info->index);
    // A source no longer watched, or one whose rate is unchanged, notifies nobody.
    if (known == self->sourceRates_.end() || known->second == info->sample_spec.rate) return;
    known->second = info->sample_spec.rate;
    const AudioDeviceId device = info->index;
    self->notify([device](const ListenerEntry& entry) { return entry.device == device; });
  }

  template <typename Matches>
  void notify(Matches matches) {
    for (auto& [id, entry] : listeners_) {
      if (matches(entry)) entry.queue->post(entry.onChange);
    }
  }

  // Dropping the context keeps the listener registrations but forgets the remembered default and
  // rates. The rates come back only through a later addSampleRateListener.
  void dropContext() {
    if (context_ == nullptr) return;
    // Our own disconnect is no news for the listeners.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // The context is disconnected before the last reference goes, so the server connection is
    // closed at once.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    contextWasReady_ = false;
    subscribed_ = false;
    defaultSource_.reset();
    sourceRates_.clear();
  }

  Options options_;
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool contextWasReady_ = false;
  bool subscribed_ = false;
  std::map<AudioListenerId, ListenerEntry> listeners_;
  AudioListenerId nextListener_ = 1;
  std::optional<std::string> defaultSource_;
  std::map<AudioDeviceId, std::uint32_t> sourceRates_;
};

namespace {

using Connection = PulseAudioInputSystem::Connection;

// A record stream on one source, corked while stopped.
class PulseInputStream final : public AudioInputStream {
 public:
  // The stream keeps a reference to the connection, so the connection must outlive it.
  explicit PulseInputStream(Connection& connection) : connection_(connection) {}

  ~PulseInputStream() override {
    // The callbacks are cleared under the lock before the stream is let go. A read or state
    // callback then cannot reach this object once it is gone.
    Connection::Lock lock(connection_);
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    // Only a stream that is still good is disconnected; one that already failed or ended is just
    // released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  AudioStatus configure(AudioDeviceId device, double sampleRate) override {
    Connection::Lock lock(connection_);
    // A stream can be configured only once; a second call fails with PA_ERR_BADSTATE.
    if (stream_ != nullptr) return PA_ERR_BADSTATE;
    if (const AudioStatus status = connection_.ensureConnected(); status != PA_OK) return status;
    // The rate must be a whole number between 1 and PA_RATE_MAX. 44100.0 passes, 44100.5 fails,
    // and NaN fails the first comparison.
    if (!(sampleRate >= 1.0 && sampleRate <= PA_RATE_MAX) || std::floor(sampleRate) != sampleRate) {
      return PA_ERR_INVALID;
    }
    // The lookup by index gives the source's name, which pa_stream_connect_record needs.
    SourceLookup lookup;
    const AudioStatus status = connection_.run(
        pa_context_get_source_info_by_index(connection_.context(), device, &PulseInputStream::onSource, &lookup),
        lookup.done);
    if (status != PA_OK) return status;
    // A lookup that finished without finding anything means there is no source with that index.
    if (!lookup.found) return PA_ERR_NOENTITY;
    sourceName_ = lookup.name;

    // The stream asks for one channel of native-endian float32 at `sampleRate`. libpulse converts
    // from the source's own format to this one.
    spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sampleRate), 1};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    stream_ = pa_stream_new(connection_.context(), "Dictation", &spec_, &map);
    if (stream_ == nullptr) return orFailure(pa_context_errno(connection_.context()), PA_ERR_INVALID);
    pa_stream_set_state_callback(stream_, &PulseInputStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::onRead, this);
    return PA_OK;
  }

  // The receiver is swapped under the lock, so it never changes while onRead is delivering.
  AudioStatus setReceiver(AudioInputReceiver* receiver) override {
    Connection::Lock lock(connection_);
    receiver_ = receiver;
    return PA_OK;
  }

  AudioStatus initialize() override {
    Connection::Lock lock(connection_);
    // initialize must follow a successful configure and can connect the stream only once.
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) return PA_ERR_BADSTATE;
    // Small fragments: a stop then waits for little audio still on its way.
    pa_buffer_attr attributes;
    // A value of -1 lets the server choose that buffer attribute.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // 10 ms of mono float32 at 48 kHz is 480 frames, or 1920 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec_));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attributes, flags) < 0) {
      return failure();
    }
    const bool settled = connection_.wait([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return PA_OK;
    // A stream that failed reports its context's error. One that never settled reports
    // PA_ERR_TIMEOUT.
    return settled ? failure() : AudioStatus{PA_ERR_TIMEOUT};
  }

  AudioStatus start() override {
    Connection::Lock lock(connection_);
    // Calling start() before initialize() succeeded, or after the stream failed, is rejected with
    // the context's error.
    if (!ready()) return failure();
    // What the source recorded while we were corked is not part of this recording.
    discardReadable();
    // The flush also drops what the server still holds for this stream before recording resumes.
    bool flushed = false;
    if (const AudioStatus status = connection_.run(pa_stream_flush(stream_, &PulseInputStream::onSuccess, &flushed),
                                                   flushed);
        status != PA_OK) {
      return status;
    }
    bool uncorked = false;
    // Uncorking is what lets audio flow. Its reply is waited for, so the caller knows the
    // recording has begun.
    return connection_.run(pa_stream_cork(stream_, 0, &PulseInputStream::onSuccess, &uncorked), uncorked);
  }

  AudioStatus stop() override {
    Connection::Lock lock(connection_);
    if (!ready()) return failure();
    bool corked = false;
    // The cork's result is kept and returned, but delivery below happens even when the cork
    // failed.
    const AudioStatus status =
        connection_.run(pa_stream_cork(stream_, 1, &PulseInputStream::onSuccess, &corked), corked);
    // Everything the server sent before the cork took effect came before its reply.
    deliverReadable();
    // A failed cork still returns what was delivered, which is how a stop against a vanished
    // source or a dead server keeps its samples.
    return status;
  }

 private:
  struct SourceLookup {
    bool done = false;
    bool found = false;
    std::string name;
  };

  // libpulse calls this once for each source that matches, and then once more with `eol` set to
  // end the list.
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<SourceLookup*>(userdata);
    if (eol == 0 && info != nullptr) {
      lookup->found = true;
      // The name is copied because `info` is only valid during this call.
      lookup->name = info->name;
      return;
    }
    lookup->done = true;
  }

  static void onSuccess(pa_stream*, int success, void* userdata) {
    if (success) *static_cast<bool*>(userdata) = true;
  }

  // State changes wake initialize()'s wait for the stream to become ready or fail.
  static void onState(pa_stream*, void* userdata) { static_cast<PulseInputStream*>(userdata)->connection_.signal(); }

  // libpulse calls this on its own thread with the lock held, so delivery needs no locking of its
  // own.
  static void onRead(pa_stream*, std::size_t, void* userdata) {
    static_cast<PulseInputStream*>(userdata)->deliverReadable();
  }

  bool ready() const { return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY; }

  AudioStatus failure() const {
    // A stream's own context is preferred. Before configure, the connection's context is used, if
    // there is one.
    pa_context* context = stream_ != nullptr ? pa_stream_get_context(stream_) : connection_.context();
    const int error = context != nullptr ? pa_context_errno(context) : PA_OK;
    // Without an error code from the context, a stream that has failed gives
    // PA_ERR_CONNECTIONTERMINATED and any other case gives PA_ERR_BADSTATE.
    return orFailure(error, stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))
                                ? PA_ERR_CONNECTIONTERMINATED
                                : PA_ERR_BADSTATE);
  }

  // On libpulse's thread, or on a stopping caller's with the lock held: hands over what
  // has arrived, piece by piece, without copying or allocating.
  void deliverReadable() noexcept {
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // A failed peek, or one with nothing in it, ends this round. The next read callback tries
      // again.
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      // No data with a size is a hole the server left: nothing to hand over.
      if (data != nullptr && receiver_ != nullptr) {
        // The stream is mono, so the number of frames equals the number of samples: bytes ÷ 4.
        receiver_->receiveFrames(static_cast<const float*>(data), bytes / sizeof(float));
      }
      // The fragment is dropped even when it was a hole. Otherwise the same hole would be peeked
      // forever.
      pa_stream_drop(stream_);
    }
  }

  void discardReadable() {
    // This reads the same way as deliverReadable, but hands nothing to the receiver.
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      pa_stream_drop(stream_);
    }
  }

  Connection& connection_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  std::string sourceName_;
  AudioInputReceiver* receiver_ = nullptr;
};

struct ServerLookup {
  bool done = false;
  std::string defaultSource;
};

// This callback is called once per request. When the request fails, `info` is null and the default
// stays empty.
void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* lookup = static_cast<ServerLookup*>(userdata);
  if (info != nullptr && info->default_source_name != nullptr) lookup->defaultSource = info->default_source_name;
  lookup->done = true;
}

std::string property(const pa_proplist* properties, const char* key) {
  // A source with no property list, or without this key, gives an empty string.
  const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? value : "";
}

}  // namespace

PulseAudioInputSystem::PulseAudioInputSystem(Options options)
    : connection_(std::make_unique<Connection>(std::move(options))) {}

PulseAudioInputSystem::~PulseAudioInputSystem() = default;

std::optional<PulseAudioInputSystem::SourceFacts> PulseAudioInputSystem::sourceFacts(AudioDeviceId device) {
  struct Lookup {
    bool done = false;
    std::optional<SourceFacts> facts;
  } lookup;
  // This lambda has no captures, so it converts to the plain function pointer libpulse expects.
  auto callback = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* found = static_cast<Lookup*>(userdata);
    if (eol == 0 && info != nullptr) {
      SourceFacts facts;
      facts.index = info->index;
      facts.name = info->name != nullptr ? info->name : "";
      facts.description = info->description != nullptr ? info->description : "";
      facts.rate = info->sample_spec.rate;
      facts.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
      facts.api = property(info->proplist, PA_PROP_DEVICE_API);
      facts.deviceClass = property(info->proplist, PA_PROP_DEVICE_CLASS);
      found->facts = std::move(facts);
      return;
    }
    found->done = true;
  };
  // The lock is taken after the callback is defined. The callback itself runs on the loop's thread
  // while run() waits with the lock released.
  Connection::Lock lock(*connection_);
  if (connection_->ensureConnected() != PA_OK) return std::nullopt;
  const AudioStatus status = connection_->run(
      pa_context_get_source_info_by_index(connection_->context(), device, callback, &lookup), lookup.done);
  if (status != PA_OK) return std::nullopt;
  // A source that does not exist still returns PA_OK. It leaves `facts` empty, so the result is
  // nullopt.
  return lookup.facts;
}

std::optional<AudioDeviceId> PulseAudioInputSystem::defaultInputDevice() {
  std::optional<AudioDeviceId> device;
  findDefaultInputDevice(device);
  return device;
}

// This takes two round trips: server info gives the default source's name, then a lookup by that
// name gives its index and whether it is a monitor.
AudioStatus PulseAudioInputSystem::findDefaultInputDevice(std::optional<AudioDeviceId>& device, bool* isMonitor) {
  // The outputs are reset first, so every failure leaves no device and no monitor flag.
  device.reset();
  if (isMonitor != nullptr) *isMonitor = false;
  Connection::Lock lock(*connection_);
  if (const AudioStatus status = connection_->ensureConnected(); status != PA_OK) return status;
  ServerLookup server;
  if (const AudioStatus status =
          connection_->run(pa_context_get_server_info(connection_->context(), &onServerInfo, &server), server.done);
      status != PA_OK) {
    return status;
  }
  // A server with no default source has no default input device.
  if (server.defaultSource.empty()) return PA_ERR_NOENTITY;
  struct Lookup {
    bool done = false;
    std::optional<AudioDeviceId> index;
    bool monitor = false;
  } lookup;
  auto callback = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* found = static_cast<Lookup*>(userdata);
    if (eol == 0 && info != nullptr) {
      found->index = info->index;
      // A source that monitors a sink carries that sink's index here; any other source carries
      // PA_INVALID_INDEX.
      found->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      return;
    }
    found->done = true;
  };
  if (const AudioStatus status = connection_->run(
          pa_context_get_source_info_by_name(connection_->context(), server.defaultSource.c_str(), callback, &lookup),
          lookup.done);
      status != PA_OK) {
    return status;
  }
  // The name can be stale, for example when the source went away between the two requests. Then
  // there is no match and no device.
  if (!lookup.index) return PA_ERR_NOENTITY;
  device = lookup.index;
  if (isMonitor != nullptr) *isMonitor = lookup.monitor;
  return PA_OK;
}

std::optional<double> PulseAudioInputSystem::nominalSampleRate(AudioDeviceId device) {
  std::optional<SourceFacts> facts = sourceFacts(device);
  if (!facts) return std::nullopt;
  return static_cast<double>(facts->rate);
}

std::optional<std::string> PulseAudioInputSystem::deviceName(AudioDeviceId device) {
  std::optional<SourceFacts> facts = sourceFacts(device);
  // An empty description is reported as no name, the same as a source that was not found.
  if (!facts || facts->description.empty()) return std::nullopt;
  return facts->description;
}

AudioTransportType PulseAudioInputSystem::transportType(AudioDeviceId device) {
  std::optional<SourceFacts> facts = sourceFacts(device);
  if (!facts) return AudioTransportType::unknown;
  return transportFromProperties(facts->bus, facts->api, facts->deviceClass);
}

bool PulseAudioInputSystem::canCreateInputStreams() {
  Connection::Lock lock(*connection_);
  return connection_->ensureConnected() == PA_OK;
}

// The lock is released before the stream is built. Each of the stream's methods takes it again for
// itself.
AudioResult<std::unique_ptr<AudioInputStream>> PulseAudioInputSystem::createInputStream() {
  {
    Connection::Lock lock(*connection_);
    if (const AudioStatus status = connection_->ensureConnected(); status != PA_OK) {
      return AudioResult<std::unique_ptr<AudioInputStream>>::failure(status);
    }
  }
  return std::unique_ptr<AudioInputStream>(std::make_unique<PulseInputStream>(*connection_));
}

AudioResult<AudioListenerId> PulseAudioInputSystem::addDefaultInputListener(SerialQueue& queue,
                                                                            std::function<void()> onChange) {
  Connection::Lock lock(*connection_);
  if (const AudioStatus status = connection_->ensureConnected(); status != PA_OK) {
    return AudioResult<AudioListenerId>::failure(status);
  }
  ServerLookup server;
  if (const AudioStatus status =
          connection_->run(pa_context_get_server_info(connection_->context(), &onServerInfo, &server), server.done);
      status != PA_OK) {
    return AudioResult<AudioListenerId>::failure(status);
  }
  // The current default is remembered, so a later server event that names the same source notifies
  // nobody.
  connection_->rememberDefaultSource(server.defaultSource);
  return connection_->addListener(std::nullopt, queue, std::move(onChange));
}

AudioResult<AudioListenerId> PulseAudioInputSystem::addSampleRateListener(AudioDeviceId device, SerialQueue& queue,
                                                                          std::function<void()> onChange) {
  // sourceFacts takes the lock itself, so it is called before this lock is taken.
  std::optional<SourceFacts> facts = sourceFacts(device);
  Connection::Lock lock(*connection_);
  if (!facts) return AudioResult<AudioListenerId>::failure(PA_ERR_NOENTITY);
  // Remembering the rate both sets the value that changes are compared with and makes
  // onSubscription follow this source's change events.
  connection_->rememberRate(device, facts->rate);
  return connection_->addListener(device, queue, std::move(onChange));
}

void PulseAudioInputSystem::removeListener(AudioListenerId id) {
  Connection::Lock lock(*connection_);
  connection_->removeListener(id);
}

// The rules are checked in order, and the first match wins. Bus "usb" gives USB even with api
// "alsa". Bus "pci" gives built-in. A FIFO source, with empty bus and api, gives virtual. Bus
// "firewire" with api "alsa" gives other. An empty bus with api "alsa" gives unknown.
AudioTransportType PulseAudioInputSystem::transportFromProperties(std::string_view bus, std::string_view api,
                                                                  std::string_view deviceClass) {
  if (bus == "usb") return AudioTransportType::usb;
  if (bus == "bluetooth" || api == "bluez") return AudioTransportType::bluetooth;
  if (bus == "pci" || bus == "isa" || bus == "platform") return AudioTransportType::builtIn;
  if (api == "raop") return AudioTransportType::airPlay;
  // A monitor, a filter or a source no sound-card interface backs (a FIFO, a network
  // tunnel) is software.
  if (deviceClass == "monitor" || deviceClass == "abstract" || deviceClass == "filter" || api.empty()) {
    return AudioTransportType::virtualDevice;
  }
  if (!bus.empty()) return AudioTransportType::other;
  return AudioTransportType::unknown;
}

}  // namespace murmurel
