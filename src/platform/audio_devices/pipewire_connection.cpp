/*
 * Keeps a PipeWire core on a thread loop and turns its registry and metadata events into device
 * lists and defaults. Connection::Ready hands out the current Session, or makes one and waits for
 * it; the Session fills its maps from callbacks, and core syncs decide when they are whole. From
 * then on changes pass through Connection::Changed to the watch's callback. The callbacks run on
 * the loop's thread with its lock held, so other threads take that lock before touching the same
 * state. An -EPIPE on the core kills the session, tells its listeners and, while a watch is set,
 * starts the retry timer.
 */
#include "pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::audio::pipewire {

namespace {

// How often a watch tries to reach a daemon that went away.
constexpr std::uint64_t kRetryNs = 1000 * SPA_NSEC_PER_MSEC;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    pw_init(nullptr, nullptr);
    // The library's warnings would go to standard error: our failures carry
    // their own reasons. PIPEWIRE_DEBUG still asks for its messages.
    if (!std::getenv("PIPEWIRE_DEBUG")) pw_log_set_level(SPA_LOG_LEVEL_NONE);
  });
}

// The "name" of a metadata value such as {"name":"alsa_output.pci"}.
std::string NameIn(const char* value) {
  if (!value) return {};
  // it[0] walks the whole text and it[1] the inside of the object; a value that is no object gives
  // an empty name.
  spa_json it[2];
  spa_json_init(&it[0], value, std::strlen(value));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    if (!std::strcmp(key, "name")) {
      char name[1024];
      return spa_json_get_string(&it[1], name, sizeof name) > 0 ? name : "";
    }
    // The value of any other key is stepped over, so that the next read lands on a key again.
    const char* skipped;
    if (spa_json_next(&it[1], &skipped) <= 0) break;
  }
  return {};
}

const char* Lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

}  // namespace

// --- Session -------------------------------------------------------------

Session::Session(Connection& owner, pw_core* core) : owner_(owner), core_(core) {
  // Filled by name: the event tables grow with the library's versions.
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = OnCoreDone;
    e.error = OnCoreError;
    return e;
  }();
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = OnGlobal;
    e.global_remove = OnGlobalRemove;
    return e;
  }();
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_) pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
  // The daemon answers in order, so this sync's done event follows the announcements of the
  // objects that exist now. Its number is kept for OnCoreDone to recognise the round.
  syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

// Hooks live inside this object, so each is unlinked before its proxy goes. The core comes last:
// disconnecting it destroys the proxies it still has, and destroying one of them afterwards would
// touch freed memory.
Session::~Session() {
  probes_.clear();  // before the core takes their proxies with it
  if (metadata_) {
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
  }
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  spa_hook_remove(&coreListener_);
  pw_core_disconnect(core_);
}

// Several rounds may pass before the session is synced. Round 1 announces a node, and binding it
// sets resync_; round 2 brings the node's info, on which the probe asks for its format and sets
// resync_ again; round 3 brings the format, and with nothing new asked the session is whole.
void Session::OnCoreDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<Session*>(data);
  if (id != PW_ID_CORE || seq != self->syncSeq_ || self->synced_) return;
  // The metadata bound during the round trip tells its values in one more.
  if (self->resync_) {
    // Cleared before the new round starts, so that a request made during it can set the flag
    // again.
    self->resync_ = false;
    self->syncSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
    return;
  }
  self->synced_ = true;
  self->owner_.Signal();
  self->owner_.Changed();  // a daemon that came back is news to a watch
}

void Session::OnCoreError(void* data, std::uint32_t id, int, int res, const char*) {
  // Only the connection's own end matters here; a stream hears its errors itself.
  if (id == PW_ID_CORE && res == -EPIPE) static_cast<Session*>(data)->Died();
}

// Runs its body once, however many errors arrive. The loop walks a copy, so a listener that calls
// Unlisten from its callback cannot invalidate the iteration. Signal then wakes a Ready still
// waiting for the sync, which finds the session dead.
void Session::Died() {
  if (dead_) return;
  dead_ = true;
  const auto listeners = listeners_;
  for (SessionListener* l : listeners) l->ServerGone();
  owner_.Signal();
  owner_.SessionDied();
}

void Session::OnGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
  auto* self = static_cast<Session*>(data);
  if (!std::strcmp(type, PW_TYPE_INTERFACE_Node)) {
    const char* mediaClass = Lookup(props, PW_KEY_MEDIA_CLASS);
    const char* name = Lookup(props, PW_KEY_NODE_NAME);
    if (!mediaClass || !name) return;
    const std::string cls = mediaClass;
    const bool sink = cls == "Audio/Sink";
    // Other media classes, such as an application's own streams, are not devices and stop here.
    if (!sink && cls != "Audio/Source" && cls != "Audio/Source/Virtual") return;
    // The id stands in for a missing serial and the name for a missing description; a description
    // property wins over a nick.
    Node node{id, id, name, name, sink, {}};
    if (const char* serial = Lookup(props, PW_KEY_OBJECT_SERIAL)) node.serial = std::strtoull(serial, nullptr, 10);
    if (const char* d = Lookup(props, PW_KEY_NODE_DESCRIPTION)) node.description = d;
    else if (const char* n = Lookup(props, PW_KEY_NODE_NICK)) node.description = n;
    self->nodes_[id] = std::move(node);
    self->probes_[id] = std::make_unique<NodeFormatProbe>(
        self->registry_, id,
        [self] {
          // Before the sync the answer is worth one more round; later the format's own arrival
          // tells the watch, through the callback below.
          if (!self->synced_) self->resync_ = true;
        },
        [self, id](const std::string& format) {
          auto it = self->nodes_.find(id);
          if (it == self->nodes_.end()) return;
          it->second.format = format;
          if (self->synced_) self->owner_.Changed();
        });
    if (self->synced_) self->owner_.Changed();
  } else if (!std::strcmp(type, PW_TYPE_INTERFACE_Metadata) && !self->metadata_) {
    const char* name = Lookup(props, PW_KEY_METADATA_NAME);
    // Other metadata objects, such as "settings", do not hold the default devices.
    if (!name || std::strcmp(name, "default")) return;
    static const pw_metadata_events metadataEvents = [] {
      pw_metadata_events e{};
      e.version = PW_VERSION_METADATA_EVENTS;
      e.property = OnProperty;
      return e;
    }();
    self->metadata_ = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!self->metadata_) return;
    // A removal event carries only an id, so this is how OnGlobalRemove knows the metadata from a
    // node.
    self->metadataId_ = id;
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(self->metadata_), &self->metadataListener_,
                             &metadataEvents, self);
    self->resync_ = true;
  }
}

void Session::OnGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<Session*>(data);
  if (self->metadata_ && id == self->metadataId_) {
    spa_hook_remove(&self->metadataListener_);
    pw_proxy_destroy(self->metadata_);
    // Null again, so that a "default" metadata announced later is bound in its place.
    self->metadata_ = nullptr;
    self->defaultSink_.clear();
    self->defaultSource_.clear();
    self->owner_.Changed();
    return;
  }
  self->probes_.erase(id);
  // Removals come for every kind of object; one that was never listed as a node ends here.
  // Listeners hear of a node only after it has left the map, so List no longer shows it to them.
  if (!self->nodes_.erase(id)) return;
  const auto listeners = self->listeners_;
  for (SessionListener* l : listeners) l->NodeRemoved(id);
  self->owner_.Changed();
}

// A null value clears that default, since NameIn answers empty for it. A null key clears both, and
// `all` is tested first so that strcmp never sees the null.
int Session::OnProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
  auto* self = static_cast<Session*>(data);
  if (subject != PW_ID_CORE) return 0;
  const bool all = key == nullptr;  // every key of the subject was removed
  const std::string sink = self->defaultSink_, source = self->defaultSource_;
  if (all || !std::strcmp(key, "default.audio.sink")) self->defaultSink_ = all ? "" : NameIn(value);
  if (all || !std::strcmp(key, "default.audio.source")) self->defaultSource_ = all ? "" : NameIn(value);
  // The values that arrive before the sync are the starting state, not a move.
  if (!self->synced_) return 0;
  // From one device to another (not to none: a stream then has nowhere to go).
  const auto listeners = self->listeners_;
  // Going from "a" to "b" is a move; "a" to empty is none, and neither is empty to "b" afterwards.
  for (SessionListener* l : listeners) {
    if (!sink.empty() && !self->defaultSink_.empty() && sink != self->defaultSink_) l->DefaultMoved(true);
    if (!source.empty() && !self->defaultSource_.empty() && source != self->defaultSource_) l->DefaultMoved(false);
  }
  self->owner_.Changed();
  return 0;
}

Devices Session::List() const {
  std::vector<const Node*> order;
  for (const auto& entry : nodes_) order.push_back(&entry.second);
  // The map runs by id, and PipeWire reuses ids, so the serial gives the creation order; the id
  // only settles ties.
  std::sort(order.begin(), order.end(), [](const Node* a, const Node* b) {
    return a->serial != b->serial ? a->serial < b->serial : a->id < b->id;
  });
  Devices devices;
  bool sourceIsSink = false;
  // A sink lands in both lists. Sink A, source M and sink B, made in that order, give the sinks A,
  // B and the sources A.monitor, M, B.monitor.
  for (const Node* n : order) {
    if (n->sink) {
      devices.sinks.push_back({n->name, n->description, n->name, n->id, false, n->format});
      devices.sources.push_back(
          {n->name + ".monitor", "Monitor of " + n->description, n->name, n->id, true, n->format});
      sourceIsSink = sourceIsSink || n->name == defaultSource_;
    } else {
      devices.sources.push_back({n->name, n->description, n->name, n->id, false, n->format});
    }
  }
  devices.defaultSink = defaultSink_;
  // A sink as the default source is its monitor.
  const bool isSource = std::any_of(order.begin(), order.end(),
                                    [this](const Node* n) { return !n->sink && n->name == defaultSource_; });
  // With the sink "out" as default source the answer is "out.monitor", unless a real source is
  // also called "out"; then the name stands as it is.
  devices.defaultSource = sourceIsSink && !isSource ? defaultSource_ + ".monitor" : defaultSource_;
  return devices;
}

// --- Connection ----------------------------------------------------------

Connection::~Connection() {
  if (!loop_) return;
  pw_thread_loop_lock(loop_);
  ArmRetry(false);
  changed_ = nullptr;
  session_.reset();
  // Stopping joins the loop's thread, which may need the lock to finish, so the lock must be
  // released first.
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

// A failure at any step leaves what was already made to the destructor, which copes with a null
// loop or context.
bool Connection::Start(std::string& whyNot) {
  InitLibrary();
  loop_ = pw_thread_loop_new("orvanta-pipewire", nullptr);
  if (!loop_) return whyNot = "cannot create the PipeWire thread loop", false;
  // The real-time client configuration: the data thread runs at the
  // priority the system grants it.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!context_) return whyNot = std::string("cannot create a PipeWire context: ") + std::strerror(errno), false;
  if (pw_thread_loop_start(loop_) < 0) return whyNot = "cannot start the PipeWire thread loop", false;
  LoopLock lock(loop_);
  return Ready(whyNot) != nullptr;
}

bool Connection::Connect(std::string& whyNot) {
  // This drops only the connection's own reference; a stream that shares the old session keeps it
  // alive.
  session_.reset();
  // The daemon of PIPEWIRE_REMOTE and PIPEWIRE_RUNTIME_DIR, as every client finds it.
  pw_core* core = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "orvanta", nullptr), 0);
  if (!core) return whyNot = std::string("no PipeWire server answered (") + std::strerror(errno) + ")", false;
  session_ = std::make_shared<Session>(*this, core);
  return true;
}

std::shared_ptr<Session> Connection::Ready(std::string& whyNot) {
  if (session_ && !session_->Dead() && session_->Synced()) return session_;
  // A live session that has not synced yet, such as one the retry timer just made, is waited for
  // and not replaced.
  if ((!session_ || session_->Dead()) && !Connect(whyNot)) return nullptr;
  // The wait releases the lock, and session_ may be replaced meanwhile; this copy keeps the
  // awaited session alive and lets the end reset session_ only if it is still the same one.
  const auto session = session_;
  const bool settled = WaitFor([&session] { return session->Synced() || session->Dead(); });
  if (settled && !session->Dead()) return session;
  whyNot = settled ? "the PipeWire server went away" : "the PipeWire server did not answer in time";
  if (session_ == session) session_.reset();
  return nullptr;
}

bool Connection::WaitFor(const std::function<bool()>& done) {
  timespec deadline;
  // The deadline is absolute: a signal meant for another waiter after 1 s leaves 2 s of the 3, not
  // a fresh 3.
  pw_thread_loop_get_time(loop_, &deadline, std::int64_t{kAnswerMs} * SPA_NSEC_PER_MSEC);
  while (!done())
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
  return true;
}

void Connection::Watch(std::function<void()> changed) {
  LoopLock lock(loop_);
  changed_ = std::move(changed);
  // A session already dead or absent sends no further SessionDied, so the timer has to start here.
  // An empty callback stops it.
  ArmRetry(changed_ && (!session_ || session_->Dead()));
}

void Connection::Changed() {
  if (changed_) changed_();
}

void Connection::SessionDied() {
  Changed();
  // Without a watch no timer runs, and the next Ready reconnects.
  ArmRetry(bool(changed_));
}

void Connection::ArmRetry(bool on) {
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  if (!on) {
    if (retry_) pw_loop_destroy_source(loop, retry_);
    retry_ = nullptr;
    return;
  }
  if (retry_) return;
  retry_ = pw_loop_add_timer(loop, OnRetry, this);
  if (!retry_) return;
  timespec every{0, 0};
  every.tv_sec = static_cast<time_t>(kRetryNs / SPA_NSEC_PER_SEC);
  every.tv_nsec = static_cast<long>(kRetryNs % SPA_NSEC_PER_SEC);
  // First shot and interval are both 1000 ms (tv_sec 1, tv_nsec 0), and false makes the time
  // relative to now.
  pw_loop_update_timer(loop, retry_, &every, &every, false);
}

// The loop's thread: tries once; a session that syncs tells the watch.
void Connection::OnRetry(void* data, std::uint64_t) {
  auto* self = static_cast<Connection*>(data);
  // Ready may have reconnected since the last tick, or the watch may have ended.
  if (!self->changed_ || (self->session_ && !self->session_->Dead())) {
    self->ArmRetry(false);
    return;
  }
  std::string whyNot;
  // No waiting for the sync here: it would block the very thread that delivers it. If the new
  // session dies first, SessionDied arms the timer again; a failed attempt leaves it running.
  if (self->Connect(whyNot)) self->ArmRetry(false);
}

}  // namespace platform::audio::pipewire
