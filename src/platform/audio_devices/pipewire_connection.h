// One connection to a PipeWire daemon for the whole backend: a thread loop
// (the thread of every registry, metadata and stream-state event), a
// context, and a session on it: the core, the audio nodes the registry
// announces and the defaults the "default" metadata holds.
//
// One loop, not one per stream: a single core answers both the device list
// and the streams, and a stream's data moves on the context's real-time
// data thread (pipewire_stream.h), never on this one, so streams share it
// without slowing each other.
//
// A daemon that goes away kills the session: its streams fail, and the next
// open (or the device watch, on a timer) makes a new one. A stream keeps
// the session it was made on until it closes, so a dead core outlives its
// streams however the new one fares.
#pragma once

#include <pipewire/pipewire.h>

#include "pipewire_node_format.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio::pipewire {

// Holds the thread loop's lock for its scope (recursive).
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// An audio node of the graph: a sink (Audio/Sink) or a source (Audio/Source).
struct Node {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;  // grows with each new object: the creation order
  std::string name;
  std::string description;
  bool sink = false;
  std::string format;  // as FormatText tells it; empty until known
};

// A device as the backend numbers it. Sources are the sources and the
// sinks' monitors ("<sink>.monitor"), as PulseAudio names them.
struct Device {
  std::string name;
  std::string description;
  std::string node;  // the node's name: what target.object takes
  std::uint32_t nodeId = 0;
  bool monitor = false;
  std::string format;  // the node's (a monitor's: its sink's)
};

struct Devices {
  std::vector<Device> sinks;    // by serial
  std::vector<Device> sources;  // by serial, monitors in their sink's place
  std::string defaultSink;
  std::string defaultSource;
};

// What a stream hears of its session, on the loop's thread.
class SessionListener {
 public:
  virtual void ServerGone() = 0;
  virtual void NodeRemoved(std::uint32_t id) = 0;
  // The default sink (output) or source (input) is another device now: a
  // stream on the default follows it.
  virtual void DefaultMoved(bool output) = 0;

 protected:
  ~SessionListener() = default;
};

class Connection;

// One core on the daemon. Made and destroyed with the loop's lock held.
class Session {
 public:
  Session(Connection& owner, pw_core* core);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pw_core* Core() const { return core_; }
  bool Dead() const { return dead_; }
  // The first round trip has come back: the lists and defaults are whole.
  bool Synced() const { return synced_; }
  Devices List() const;
  void Listen(SessionListener* l) { listeners_.push_back(l); }
  void Unlisten(SessionListener* l) { std::erase(listeners_, l); }

 private:
  static void OnCoreDone(void* data, std::uint32_t id, int seq);
  static void OnCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void OnGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void OnGlobalRemove(void* data, std::uint32_t id);
  static int OnProperty(void* data, std::uint32_t subject, const char* key, const char* type, const char* value);
  void Died();

  Connection& owner_;
  pw_core* core_;
  pw_registry* registry_ = nullptr;
  pw_proxy* metadata_ = nullptr;
  std::uint32_t metadataId_ = 0;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  spa_hook metadataListener_{};
  int syncSeq_ = -1;
  // Bound the metadata, or asked a node for its format, since the round
  // trip began: the answers come in one more.
  bool resync_ = false;
  bool synced_ = false;
  bool dead_ = false;
  std::map<std::uint32_t, Node> nodes_;
  std::map<std::uint32_t, std::unique_ptr<NodeFormatProbe>> probes_;  // one per node
  std::string defaultSink_;    // node names, as the metadata says them
  std::string defaultSource_;
  std::vector<SessionListener*> listeners_;
};

class Connection {
 public:
  // How long the daemon may take to answer.
  static constexpr int kAnswerMs = 3000;

  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the loop and reaches the daemon; false with the reason when
  // either fails.
  bool Start(std::string& whyNot);
  pw_thread_loop* Loop() const { return loop_; }
  pw_context* Context() const { return context_; }

  // The rest with the loop's lock held.

  // A live, synced session: the current one, or a new one when it died.
  // Null, with the reason, when the daemon does not answer.
  std::shared_ptr<Session> Ready(std::string& whyNot);
  // Waits (releasing the lock meanwhile) until `done` holds or kAnswerMs
  // pass; answers done().
  bool WaitFor(const std::function<bool()>& done);
  void Signal() { pw_thread_loop_signal(loop_, false); }

  // GUI thread, without the lock: `changed` runs on the loop's thread when
  // the devices or defaults may have changed, or the daemon went or came.
  void Watch(std::function<void()> changed);
  // Loop thread: a session's news.
  void Changed();
  void SessionDied();

 private:
  bool Connect(std::string& whyNot);
  void ArmRetry(bool on);
  static void OnRetry(void* data, std::uint64_t expirations);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  std::shared_ptr<Session> session_;
  std::function<void()> changed_;
  spa_source* retry_ = nullptr;
};

}  // namespace platform::audio::pipewire
