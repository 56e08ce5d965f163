/*
 * Finds the focused text field of the frontmost application through AT-SPI and delivers its
 * text-changed events, doing all libatspi work on one private thread that runs its own GLib main
 * context. Core owns that thread, its loop and the subscriber table; `call` hands a closure to the
 * thread and blocks until it returns. Fields and subscriptions keep Core alive through a shared
 * pointer, so their destructors can still release AT-SPI references there. The constructor waits
 * until the thread has tried `atspi_init`. The destructor stops and joins the thread, after which
 * any remaining `call` runs inline.
 */
#include "platform/linux/atspi_text_field_accessibility.h"

#include <atspi/atspi.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "session/frontmost_application.h"

namespace murmurel {
namespace {

// A focused field is looked for in the active windows only, and the walk is bounded so
// that an application with a huge tree (a spreadsheet) cannot stall the delivery.
constexpr int kMaxVisitedNodes = 4000;
constexpr int kMaxDepth = 40;
// Per call, in milliseconds: an application that hangs must not hang the delivery.
constexpr int kCallTimeoutMs = 800;

// Owns the GError filled through `out()` and frees it at scope exit, so every early return in the
// walks releases it.
struct GErrorGuard {
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  bool failed() const { return error != nullptr; }
};

// A missing state set counts as "not in this state", so a window without states is treated as
// inactive.
bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (states == nullptr) return false;
  const bool contained = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return contained;
}

// A new reference to the focused descendant of `root`, or nullptr.
AtspiAccessible* findFocused(AtspiAccessible* root, int depth, int& visited) {
  // `visited` is shared by reference across every window of every application searched, so 4000
  // nodes is the budget for the whole lookup. Depth 0 is the window itself, so levels 0 to 40 are
  // visited.
  if (++visited > kMaxVisitedNodes || depth > kMaxDepth) return nullptr;
  AtspiStateSet* states = atspi_accessible_get_state_set(root);
  if (states == nullptr) return nullptr;
  const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  // The window is entered even when not marked showing. Below it, a hidden node's subtree is
  // skipped, but a hidden node that is itself focused is still returned, because focus is tested
  // first.
  const bool showing = depth == 0 || atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  g_object_unref(states);
  // A fresh reference for the caller, because the parent loop drops its own reference to `child`
  // right after the recursion.
  if (focused) return static_cast<AtspiAccessible*>(g_object_ref(root));
  if (!showing) return nullptr;
  GErrorGuard error;
  const gint count = atspi_accessible_get_child_count(root, error.out());
  if (error.failed()) return nullptr;
  // Also stops mid-children once the budget runs out, so no further child is fetched over the bus.
  for (gint n = 0; n < count && visited <= kMaxVisitedNodes; ++n) {
    GErrorGuard childError;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, n, childError.out());
    if (child == nullptr) continue;
    AtspiAccessible* found = findFocused(child, depth + 1, visited);
    g_object_unref(child);
    if (found != nullptr) return found;
  }
  return nullptr;
}

}  // namespace

// The thread and its main context; shared with the fields and subscriptions, which may
// outlive the accessibility object itself.
struct AtspiTextFieldAccessibility::Core {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool available = false;
  std::thread thread;

  // Touched on the thread only.
  AtspiEventListener* listener = nullptr;
  // Subscription id to the field's accessible and its handler. Each entry holds its own reference
  // to the accessible, released on removal or when the thread ends.
  std::map<std::uint64_t, std::pair<AtspiAccessible*, std::function<void()>>> subscribers;
  // Starts at 1 because an id of 0 means a failed registration in `observeTextChanges`.
  std::uint64_t nextId = 1;

  bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }

  // Runs `work` on the thread and waits for it.
  template <typename F>
  auto call(F work) -> decltype(work()) {
    using R = decltype(work());
    // Runs inline on the thread itself, where waiting on the future would block the very loop that
    // must run the job. It also runs inline once the destructor has cleared `loop`.
    if (onThread() || loop == nullptr) return work();
    struct Job {
      F work;
      std::promise<R> result;
    };
    // Heap-allocated because GLib owns the job until dispatch; the destroy notify deletes it after
    // the callback has set the promise.
    auto* job = new Job{std::move(work), {}};
    auto future = job->result.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          if constexpr (std::is_void_v<R>) {
            job->work();
            job->result.set_value();
          } else {
            job->result.set_value(job->work());
          }
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return future.get();
  }

  // Called on the thread for every text change of any application; only subscribers whose
  // accessible is the event's source are notified.
  static void onEvent(AtspiEvent* event, void* data) {
    auto* core = static_cast<Core*>(data);
    // Matching handlers are copied out before any runs. A handler that drops its subscription
    // erases from `subscribers` inline on this thread, which would otherwise invalidate the loop.
    std::vector<std::function<void()>> handlers;
    for (auto& [id, subscriber] : core->subscribers) {
      if (subscriber.first == event->source) handlers.push_back(subscriber.second);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
    for (auto& handler : handlers) handler();
  }
};

namespace {

class AtspiTextField final : public AccessibleTextField {
 public:
  AtspiTextField(std::shared_ptr<AtspiTextFieldAccessibility::Core> core, AtspiAccessible* accessible, bool password)
      : core_(std::move(core)), accessible_(accessible), password_(password) {}

  // The reference is dropped on the thread, because libatspi is used from there only.
  ~AtspiTextField() override {
    AtspiAccessible* accessible = accessible_;
    core_->call([accessible] { g_object_unref(accessible); });
  }

  bool isPassword() override { return password_; }

  std::optional<std::int64_t> caretOffset() override {
    // Password fields never expose caret or text, and the bus is not asked.
    if (password_) return std::nullopt;
    return core_->call([this]() -> std::optional<std::int64_t> {
      AtspiText* text = atspi_accessible_get_text_iface(accessible_);
      if (text == nullptr) return std::nullopt;
      GErrorGuard error;
      const gint offset = atspi_text_get_caret_offset(text, error.out());
      g_object_unref(text);
      if (error.failed() || offset < 0) return std::nullopt;
      return offset;
    });
  }

  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    if (password_) return std::nullopt;
    return core_->call([this, start, end]() -> std::optional<std::string> {
      AtspiText* text = atspi_accessible_get_text_iface(accessible_);
      if (text == nullptr) return std::nullopt;
      GErrorGuard error;
      const gint count = atspi_text_get_character_count(text, error.out());
      if (error.failed() || count < 0) {
        g_object_unref(text);
        return std::nullopt;
      }
      // Worked example: with 10 characters, start -3 and end 20 give 0..10; start 7 and end 4 give
      // 7..7, an empty string.
      const gint from = static_cast<gint>(std::clamp<std::int64_t>(start, 0, count));
      const gint to = static_cast<gint>(std::clamp<std::int64_t>(end, from, count));
      gchar* chars = atspi_text_get_text(text, from, to, error.out());
      g_object_unref(text);
      if (error.failed() || chars == nullptr) {
        g_free(chars);
        return std::nullopt;
      }
      // The text is copied before the GLib buffer is freed.
      std::string result(chars);
      g_free(chars);
      return result;
    });
  }

  std::optional<std::int64_t> processId() override {
    return core_->call([this]() -> std::optional<std::int64_t> {
      GErrorGuard error;
      const guint pid = atspi_accessible_get_process_id(accessible_, error.out());
      // A pid of 0 is treated as unknown.
      if (error.failed() || pid == 0) return std::nullopt;
      return static_cast<std::int64_t>(pid);
    });
  }

  AtspiAccessible* accessible() const { return accessible_; }

 private:
  std::shared_ptr<AtspiTextFieldAccessibility::Core> core_;
  AtspiAccessible* accessible_;
  const bool password_;
};

class AtspiSubscription final : public TextChangeSubscription {
 public:
  AtspiSubscription(std::shared_ptr<AtspiTextFieldAccessibility::Core> core, std::uint64_t id)
      : core_(std::move(core)), id_(id) {}
  ~AtspiSubscription() override {
    // Removed on the thread that delivers the events: once this returns, no handler of
    // this subscription runs.
    core_->call([core = core_.get(), id = id_] {
      const auto it = core->subscribers.find(id);
      if (it == core->subscribers.end()) return;
      // Releases the reference taken in `observeTextChanges`.
      g_object_unref(it->second.first);
      core->subscribers.erase(it);
      // The listener object is kept for reuse; the next subscription registers it again, because
      // the table is then empty.
      if (core->subscribers.empty() && core->listener != nullptr) {
        atspi_event_listener_deregister(core->listener, "object:text-changed", nullptr);
      }
    });
  }

 private:
  std::shared_ptr<AtspiTextFieldAccessibility::Core> core_;
  std::uint64_t id_;
};

}  // namespace

AtspiTextFieldAccessibility::AtspiTextFieldAccessibility(FrontmostApplicationSource* frontmost)
    : frontmost_(frontmost), core_(std::make_shared<Core>()) {
  core_->context = g_main_context_new();
  core_->loop = g_main_loop_new(core_->context, FALSE);
  std::promise<bool> started;
  auto ready = started.get_future();
  Core* core = core_.get();
  // The reference to the local `started` remains valid because the constructor blocks on `ready`
  // before returning, and the thread uses it only before that.
  core_->thread = std::thread([core, &started] {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string("com.murmurel.correction-observer").substr(0, 15).c_str());
    // Made the thread default so that libatspi's bus traffic is dispatched by this context and
    // this loop.
    g_main_context_push_thread_default(core->context);
    // 0: initialised now; 1: was already; anything else: no accessibility bus.
    const int status = atspi_init();
    const bool up = status == 0 || status == 1;
    if (up) atspi_set_main_context(core->context);
    // 800 ms per call, and twice that for an application that is still starting.
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs * 2);
    started.set_value(up);
    g_main_loop_run(core->loop);
    // Cleanup after the loop stops, still on this thread. Subscriptions destroyed later then find
    // their ids gone and do nothing.
    for (auto& [id, subscriber] : core->subscribers) g_object_unref(subscriber.first);
    core->subscribers.clear();
    if (core->listener != nullptr) {
      atspi_event_listener_deregister(core->listener, "object:text-changed", nullptr);
      g_object_unref(core->listener);
      core->listener = nullptr;
    }
    g_main_context_pop_thread_default(core->context);
  });
  // When false, `focusedTextField` and `observeTextChanges` never touch the thread, though its
  // loop still runs until destruction.
  core_->available = ready.get();
}

AtspiTextFieldAccessibility::~AtspiTextFieldAccessibility() {
  Core* core = core_.get();
  // The quit is queued into the context so that it runs on the thread; `join` then also waits for
  // the cleanup after the loop.
  g_main_context_invoke(
      core->context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      core->loop);
  core->thread.join();
  // Fields still held elsewhere run their last calls inline from now on.
  g_main_loop_unref(core->loop);
  core->loop = nullptr;
}

bool AtspiTextFieldAccessibility::available() const { return core_->available; }

std::shared_ptr<AccessibleTextField> AtspiTextFieldAccessibility::focusedTextField() {
  if (!core_->available) return nullptr;
  std::optional<std::uint32_t> frontPid;
  // Without a frontmost pid, every live application with an active window is searched, in registry
  // order.
  if (frontmost_ != nullptr) {
    if (const auto front = frontmost_->frontmostApplication()) frontPid = front->processId;
  }
  return core_->call([core = core_, frontPid]() -> std::shared_ptr<AccessibleTextField> {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return nullptr;
    AtspiAccessible* focused = nullptr;
    int visited = 0;
    GErrorGuard error;
    const gint applications = atspi_accessible_get_child_count(desktop, error.out());
    for (gint a = 0; a < applications && focused == nullptr; ++a) {
      GErrorGuard appError;
      AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, a, appError.out());
      if (application == nullptr) continue;
      GErrorGuard pidError;
      const guint pid = atspi_accessible_get_process_id(application, pidError.out());
      // Signal 0 only probes the process. ESRCH means it no longer exists; EPERM (alive, but
      // another user's) counts as present.
      const bool gone = pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
      if (gone || (frontPid && *frontPid != pid)) {
        g_object_unref(application);
        continue;
      }
      GErrorGuard windowsError;
      const gint windows = atspi_accessible_get_child_count(application, windowsError.out());
      for (gint w = 0; w < windows && focused == nullptr; ++w) {
        GErrorGuard windowError;
        AtspiAccessible* window = atspi_accessible_get_child_at_index(application, w, windowError.out());
        if (window == nullptr) continue;
        // Only active windows are walked, all sharing one `visited` budget; the first focused node
        // found ends both loops.
        if (hasState(window, ATSPI_STATE_ACTIVE)) focused = findFocused(window, 0, visited);
        g_object_unref(window);
      }
      g_object_unref(application);
    }
    g_object_unref(desktop);
    if (focused == nullptr) return nullptr;
    // The text interface is fetched only to reject focused nodes that are not text; each field
    // method fetches it anew.
    AtspiText* text = atspi_accessible_get_text_iface(focused);
    if (text == nullptr) {
      g_object_unref(focused);
      return nullptr;
    }
    g_object_unref(text);
    GErrorGuard roleError;
    // A failed role lookup does not count as a password role, so the field is treated as ordinary
    // text.
    const bool password = atspi_accessible_get_role(focused, roleError.out()) == ATSPI_ROLE_PASSWORD_TEXT;
    // The field takes over the reference that `findFocused` returned.
    return std::make_shared<AtspiTextField>(core, focused, password);
  });
}

std::unique_ptr<TextChangeSubscription> AtspiTextFieldAccessibility::observeTextChanges(
    const std::shared_ptr<AccessibleTextField>& field, std::function<void()> onChange, std::string& failure) {
  // A null field or one from another implementation gives the same failure as a missing bus.
  auto* atspiField = dynamic_cast<AtspiTextField*>(field.get());
  if (!core_->available || atspiField == nullptr) {
    failure = "no accessibility bus";
    return nullptr;
  }
  std::string error;
  const std::uint64_t id = core_->call([core = core_.get(), accessible = atspiField->accessible(),
                                        onChange = std::move(onChange), &error]() mutable -> std::uint64_t {
    // Created once, on first use, and kept until the thread ends.
    if (core->listener == nullptr) core->listener = atspi_event_listener_new(&Core::onEvent, core, nullptr);
    // Registration happens only for the first subscriber, or again after the last one was removed.
    if (core->subscribers.empty()) {
      GErrorGuard registerError;
      if (!atspi_event_listener_register(core->listener, "object:text-changed", registerError.out())) {
        error = registerError.failed() ? registerError.error->message : "registration refused";
        return 0;
      }
    }
    const std::uint64_t next = core->nextId++;
    core->subscribers[next] = {static_cast<AtspiAccessible*>(g_object_ref(accessible)), std::move(onChange)};
    return next;
  });
  if (id == 0) {
    failure = error;
    return nullptr;
  }
  return std::make_unique<AtspiSubscription>(core_, id);
}

}  // namespace murmurel
