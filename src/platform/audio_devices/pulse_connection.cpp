/*
 * Turns libpulse's asynchronous answers into blocking calls on one context. A context that reaches
 * the ready state is first asked for its server's name; only that answer sets named_, runs the
 * ready hook and lets Ready return the context. Callbacks on the loop's thread change the shared
 * state and signal, and WaitFor rechecks its condition after each signal. Start has to succeed
 * before anything else is used, and the loop's lock guards the state from then on.
 */
#include "pulse_connection.h"

#include <algorithm>

namespace platform::audio::pulse {

namespace {

// Lives on WaitFor's stack and is reached from the timer through a raw pointer, so the timer has
// to be freed before WaitFor returns.
struct Deadline {
  Connection* connection;
  bool passed = false;
};

// The main loop's wait has no timeout of its own: the signal is what wakes WaitFor, and the flag,
// set first, tells it why.
void OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  deadline->connection->Signal();
}

void OnContextState(pa_context* context, void* userdata) {
  auto* connection = static_cast<Connection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) connection->ContextReady();
  // The good states run from connecting up to ready, so this catches a refused connection as well
  // as one lost later. Listeners hear of it before any waiter is woken.
  if (!PA_CONTEXT_IS_GOOD(state)) connection->ContextFailing();
  connection->Signal();
}

// Collects one listing; the callbacks run on the loop's thread.
struct Listing {
  Connection* connection;
  ServerDevices* devices;
  // One for each request ListDevices makes: server info, sinks and sources. Each is counted off
  // once, when its answer is finished, so zero means that nothing more is to come.
  int pending = 3;
};

ServerDevice DeviceOf(std::uint32_t index, const char* name, const char* description, const pa_sample_spec& spec) {
  return ServerDevice{index, name ? name : "", description ? description : "", spec};
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  // A null info means the request failed; it still counts as answered, and the default names stay
  // empty.
  if (info) {
    listing->devices->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    listing->devices->defaultSource = info->default_source_name ? info->default_source_name : "";
  }
  --listing->pending;
  listing->connection->Signal();
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  // Runs once per sink with eol zero, then a last time with eol set and no sink. Counting down on
  // entries instead would end the wait after the first few sinks.
  if (eol) {
    --listing->pending;
    listing->connection->Signal();
  } else if (info) {
    listing->devices->sinks.push_back(DeviceOf(info->index, info->name, info->description, info->sample_spec));
  }
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (eol) {
    --listing->pending;
    listing->connection->Signal();
  } else if (info) {
    listing->devices->sources.push_back(DeviceOf(info->index, info->name, info->description, info->sample_spec));
  }
}

void OnServerName(pa_context*, const pa_server_info* info, void* userdata) {
  static_cast<Connection*>(userdata)->ServerNamed(info);
}

// The position in the sorted list serves as the device number when a stream is opened, so the
// order must not depend on how the server happened to answer.
void SortByIndex(std::vector<ServerDevice>& list) {
  std::sort(list.begin(), list.end(),
            [](const ServerDevice& a, const ServerDevice& b) { return a.index < b.index; });
}

}  // namespace

Connection::Connection() = default;

Connection::~Connection() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  DropContext();
  // Stopping joins the loop's thread, which needs the lock to finish its turn; stopping with the
  // lock held would deadlock.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Connection::Start(std::string& whyNot) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) {
    whyNot = "cannot create the pulse main loop";
    return false;
  }
  pa_threaded_mainloop_set_name(loop_, "orvanta-pulse");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    // Keeps the destructor from stopping and freeing the loop a second time.
    loop_ = nullptr;
    whyNot = "cannot start the pulse main loop";
    return false;
  }
  return true;
}

void Connection::DropContext() {
  // Ready and the inline Current query context_ without a null check once named_ is set, so named_
  // must never stay true when context_ goes away.
  named_ = false;
  if (nameOp_) {
    // Without the cancel, an answer about the old context could arrive later and be taken for the
    // next one's.
    pa_operation_cancel(nameOp_);
    pa_operation_unref(nameOp_);
    nameOp_ = nullptr;
  }
  if (!context_) return;
  // Disconnecting changes the state to terminated. With the callback still set, a deliberate drop
  // would reach the listeners as a failure.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  // Streams that are still open keep their own reference.
  pa_context_unref(context_);
  context_ = nullptr;
}

// Replaces whatever context there is, even a working one, and returns before the server has
// answered; the outcome arrives through OnContextState.
bool Connection::Connect(std::string& whyNot) {
  DropContext();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "orvanta");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "orvanta", props);
  pa_proplist_free(props);
  if (!context_) {
    whyNot = "cannot create a pulse context";
    return false;
  }
  pa_context_set_state_callback(context_, OnContextState, this);
  // The server from PULSE_SERVER or the client configuration; never spawn one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The error is read from context_, so it has to be fetched before the drop; afterwards the
    // text would only be "not connected".
    whyNot = LastError();
    DropContext();
    return false;
  }
  return true;
}

// Ready only once the server has said who it is: a PipeWire server needs
// its own care from the first stream on.
void Connection::ContextReady() {
  if (nameOp_) return;
  wholePeriods_ = false;
  nameOp_ = pa_context_get_server_info(context_, OnServerName, this);
  // If the question cannot even be sent, the server is treated as one of unknown name, so a ready
  // context is not held up by it.
  if (!nameOp_) ServerNamed(nullptr);
}

void Connection::ServerNamed(const pa_server_info* info) {
  if (nameOp_) {
    pa_operation_unref(nameOp_);
    nameOp_ = nullptr;
  }
  // PipeWire puts its own name inside the server name it reports, hence a search within the text
  // and not a comparison. A missing name counts as not PipeWire.
  wholePeriods_ = info && info->server_name && std::string(info->server_name).find("PipeWire") != std::string::npos;
  // A failed request also ends here, with null info, so the state is asked again and not assumed.
  named_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
  // The hook runs on the loop's thread with the lock held, so it must not wait for the server: the
  // answer would need this same thread.
  if (named_ && readyHook_) readyHook_(context_);
  Signal();
}

// May block for up to kAnswerTimeout and so must not be called on the loop's thread.
pa_context* Connection::Ready(std::string& whyNot) {
  if (named_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // One on its way (the device watch's) is waited for, not made again.
  if (!Alive() && !Connect(whyNot)) return nullptr;
  // Held while we wait: the device watch may drop a context that failed.
  pa_context* context = pa_context_ref(context_);
  // Three things end the wait early: another context took this one's place, the server gave its
  // name, or this context failed.
  const bool settled = WaitFor([this, context] {
    return context_ != context || named_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  });
  const bool ready = context_ == context && named_;
  if (!ready) {
    whyNot = context_ != context ? "the connection to the sound server was made again meanwhile"
             : settled           ? LastError()
                                 : "the sound server did not answer in time";
    // A context that replaced ours meanwhile is left alone, as it may still succeed; only the one
    // we waited for is dropped.
    if (context_ == context) DropContext();
  }
  pa_context_unref(context);
  return ready ? context_ : nullptr;
}

bool Connection::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  Deadline deadline{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval when;
  pa_gettimeofday(&when);
  // The default of 3000 ms becomes 3,000,000 microseconds after now.
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api->time_new(api, &when, OnDeadline, &deadline);
  while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  api->time_free(timer);
  // Asked once more, because the condition may have come true just as the deadline passed.
  return done();
}

bool Connection::ListDevices(ServerDevices& devices, std::string& whyNot) {
  devices = ServerDevices{};
  pa_context* context = Ready(whyNot);
  if (!context) return false;
  Listing listing{this, &devices};
  pa_operation* ops[] = {
      pa_context_get_server_info(context, OnServerInfo, &listing),
      pa_context_get_sink_info_list(context, OnSinkInfo, &listing),
      pa_context_get_source_info_list(context, OnSourceInfo, &listing),
  };
  bool complete = std::all_of(std::begin(ops), std::end(ops), [](pa_operation* op) { return op; }) &&
                  WaitFor([&listing, context] {
                    // A lost connection ends the wait at once instead of using up the whole
                    // timeout.
                    return listing.pending == 0 || pa_context_get_state(context) != PA_CONTEXT_READY;
                  }) &&
                  listing.pending == 0;
  for (pa_operation* op : ops) {
    if (!op) continue;
    // The listing lives on this stack frame: no callback may come later.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!complete) {
    whyNot = "the sound server did not list its devices: " + LastError();
    devices = ServerDevices{};
    return false;
  }
  SortByIndex(devices.sinks);
  SortByIndex(devices.sources);
  return true;
}

// The list is walked directly, so a listener must not call Listen or Unlisten from within
// ConnectionFailing.
void Connection::ContextFailing() {
  for (FailureListener* listener : listeners_) listener->ConnectionFailing();
}

std::string Connection::LastError() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

}  // namespace platform::audio::pulse
