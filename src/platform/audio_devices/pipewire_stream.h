// One PipeWire stream per open device, capture or playback.
//
// Data moves in the stream's process callback, on the context's real-time
// data thread: capture hands each buffer the graph filled to the host, and
// playback renders the queued headers into the buffer the graph asks for.
// Both go straight through the host, which takes the service's lock for a
// copy and a few counters: the GUI thread holds that lock only as briefly
// (the service never holds it across a backend call, a message or user
// code), so the data thread never waits long, and it allocates nothing.
// A ring of our own between them would only add a copy and a period of
// delay.
//
// What the data thread keeps (running, the playback counts) is changed by
// the GUI thread only through an invoke on the data loop that waits for
// it, so a Stop or a Flush is over when it returns. State changes, a node
// that goes away and the daemon's death arrive on the thread loop, which
// fails the stream (the host hears once).
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "../audio_backend.h"
#include "capture_gaps.h"
#include "heard_marks.h"
#include "pipewire_connection.h"

namespace platform::audio::pipewire {

class Stream final : public DeviceStream, private SessionListener {
 public:
  Stream(Connection& connection, std::shared_ptr<Session> session, Direction direction,
         const WAVEFORMATEXTENSIBLE& format, StreamHost& host);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // With the loop's lock held: connects to `device` (null: the default)
  // and waits until the daemon has made the node.
  MMRESULT Open(const Device* device, const spa_audio_info_raw& info, std::string& whyNot);

  MMRESULT Start() override;
  MMRESULT Stop() override;
  void Wake() override;
  void Flush() override;
  std::string DeviceName() override;

 private:
  enum class Op : int { Run, Halt, Flush, Resume };

  static void OnProcess(void* data);
  static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static int OnInvoke(spa_loop* loop, bool async, std::uint32_t seq, const void* data, std::size_t size,
                      void* user);
  // Loop thread: the data thread found the output idle; it pauses unless a
  // header came meanwhile.
  static void OnIdle(void* data, std::uint64_t count);
  static std::int64_t NowMicros();
  void ServerGone() override;
  void NodeRemoved(std::uint32_t id) override;
  void DefaultMoved(bool output) override;
  // Loop thread: the stream died; the host hears once.
  void Fail(const std::string& why, FailureKind kind);
  // GUI thread, lock held: runs `op` on the data thread and waits for it.
  void OnDataThread(Op op);
  // GUI thread: asks the graph for a period of the first header's size.
  void AskPeriod();
  // Data thread.
  void Capture();
  std::size_t ChunkBytes(const pw_buffer* b) const;
  void Playback();
  // After a cycle of `cycleBytes`: tells the host what was heard by now.
  void ReportHeard(std::size_t cycleBytes);
  // Data thread, output: after a cycle with nothing of the service's in it.
  void NoteIdle(std::size_t cycleBytes);

  Connection& connection_;
  std::shared_ptr<Session> session_;
  const Direction direction_;
  StreamHost& host_;
  const std::size_t frameBytes_;
  const std::uint32_t rate_;
  const std::uint8_t silence_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::string deviceName_;   // empty: the default
  std::uint32_t nodeId_ = 0;  // the pinned device's node
  bool pinned_ = false;
  std::uint32_t periodFrames_ = 0;  // what node.latency asks for
  static constexpr std::uint64_t kLeastCapturePeriodMicros = 5000;
  bool periodAsked_ = false;
  // Loop thread (and the GUI thread with the lock).
  bool failed_ = false;
  bool closing_ = false;
  bool active_ = false;
  bool opened_ = false;  // the host hears of a failure only once open
  std::atomic<bool> dead_{false};  // read by the data thread

  // More than the stream ever holds: what one capture cycle hands over.
  static constexpr std::size_t kMostBuffers = 64;

  // Data thread.
  bool running_ = false;  // input: recording
  CaptureGaps gaps_;
  std::uint64_t written_ = 0;  // output: stream bytes, ours and the service's
  std::uint64_t handed_ = 0;   // of them, the service's
  std::uint64_t reported_ = 0;
  HeardMarks marks_;
  bool hasPlayed_ = false;  // since the open or a flush
  std::uint64_t gap_ = 0;   // silence since the queue ran dry after playing

  // An output with nothing to play pauses, so that neither we nor the graph
  // work for silence (and the device may sleep); a header wakes it. Wakes
  // count the headers queued; the data thread notes how many it had seen
  // when it asked to pause, and a pause is made only if none came since.
  static constexpr std::uint32_t kIdleMillis = 200;
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<std::uint64_t> wakesAtIdle_{0};
  spa_source* idleEvent_ = nullptr;  // on the thread loop
  std::int64_t pausedAt_ = 0;        // loop thread: 0 while running
  std::uint64_t pausedSilence_ = 0;  // GUI to data thread, through Op::Resume
  // Data thread.
  std::uint64_t idleBytes_ = 0;
  bool pauseAsked_ = false;
};

}  // namespace platform::audio::pipewire
