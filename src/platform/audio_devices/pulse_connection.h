// One connection to a PulseAudio server: libpulse's threaded main loop (the
// device thread of every pulse stream) and a context on it. The context is
// made again when the last one failed, so that a server that restarted is
// used at the next open (or by the device watch, which tries on a timer).
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform::audio::pulse {

// Holds the main loop's lock for its scope. The lock is recursive.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct ServerDevice {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec spec{};  // the device's own format, in which it mixes
};

struct ServerDevices {
  std::string defaultSink;
  std::string defaultSource;
  std::vector<ServerDevice> sinks;    // by server index
  std::vector<ServerDevice> sources;  // by server index, monitors included
};

// Told when the connection to the server fails, on the loop's thread, while
// libpulse's streams can still be read; then it fails them.
class FailureListener {
 public:
  virtual void ConnectionFailing() = 0;

 protected:
  ~FailureListener() = default;
};

class Connection {
 public:
  // How long a server may take to answer before we give up on it.
  static constexpr std::chrono::milliseconds kAnswerTimeout{3000};

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False, with the reason, when the main loop cannot run at all.
  bool Start(std::string& whyNot);

  pa_threaded_mainloop* Loop() const { return loop_; }

  // The rest needs the loop's lock, held by the caller.

  // A ready context: the current one, or a new one when it has failed or
  // never connected. Null, with the reason, when no server answers.
  pa_context* Ready(std::string& whyNot);
  // Starts making a new context and returns at once; the ready hook hears
  // when it is ready. False, with the reason, when it failed at once.
  bool Connect(std::string& whyNot);
  // The context is ready, or still on its way there.
  bool Alive() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
  // The ready context, or null; never makes one.
  pa_context* Current() const {
    return named_ && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
  }
  // Told on the loop's thread each time a context has become ready (the
  // server answered who it is); empty for none.
  void SetReadyHook(std::function<void(pa_context*)> hook) { readyHook_ = std::move(hook); }
  // Waits (releasing the lock meanwhile) until `done` holds or the timeout
  // passes; answers `done()`.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kAnswerTimeout);
  // Wakes WaitFor; for callbacks on the loop's thread.
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // The sinks and sources, each list in the order of their server index.
  bool ListDevices(ServerDevices& devices, std::string& whyNot);
  // The last error of the current context, as text.
  std::string LastError() const;
  // The server is PipeWire's PulseAudio side (known once Ready succeeded). It
  // takes a stream's audio only in whole periods of its graph, and fills what
  // a stream lacks with zero bytes, which in 8-bit unsigned PCM are not
  // silence but a loud click.
  bool WholePeriodServer() const { return wholePeriods_; }
  void Listen(FailureListener* listener) { listeners_.push_back(listener); }
  void Unlisten(FailureListener* listener) { std::erase(listeners_, listener); }
  // For the context's state callback.
  void ContextFailing();
  void ContextReady();
  // For the answer to who the server is.
  void ServerNamed(const pa_server_info* info);

 private:
  void DropContext();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_operation* nameOp_ = nullptr;
  bool named_ = false;  // context_ is ready and the server said who it is
  bool wholePeriods_ = false;
  std::function<void(pa_context*)> readyHook_;
  std::vector<FailureListener*> listeners_;
};

}  // namespace platform::audio::pulse
