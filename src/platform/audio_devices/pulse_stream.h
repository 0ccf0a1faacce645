// Pulse streams: one record or playback stream per open device. Their
// callbacks run on the connection's main loop thread, with its lock held,
// and call the service's StreamHost from there.
#pragma once

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "../audio_backend.h"
#include "pulse_connection.h"
#include "playback_clock.h"
#include "playback_ledger.h"
#include "playback_profile.h"
#include "playback_trace.h"
#include "read_grid.h"

namespace platform::audio::pulse {

// What a stream needs to connect: a null device is the server's default.
struct StreamRequest {
  const char* device = nullptr;
  pa_sample_spec spec{};
  pa_channel_map map{};  // one position for each of spec's channels
  bool pinned = false;  // a numbered device: fail when it goes, never move
};

// Drops our reference to an operation we do not wait for.
inline void Unref(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

// Playback: the least time between two asks for how far the server has
// played (each is a round trip): many short headers come back together
// rather than each with an ask of its own. Also how soon to ask about a
// header that added no bytes, and the most we wait for a server that lags
// the clock.
inline constexpr pa_usec_t kTickUsec = 40 * PA_USEC_PER_MSEC;

class StreamBase : public DeviceStream {
 public:
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;
  std::string DeviceName() override;

 protected:
  StreamBase(Connection& connection, StreamHost& host, const pa_sample_spec& spec);
  // Subclasses detach in their own destructor, before their members go.
  ~StreamBase() override = default;

  // With the loop's lock held: creates and connects the stream and waits
  // until it is ready. Answers the service's result.
  MMRESULT Connect(pa_context* context, Direction direction, const StreamRequest& request,
                   const pa_buffer_attr& attr, pa_stream_flags_t flags);
  // With the loop's lock held: no callback of this stream runs after this.
  void Detach();
  bool Live() const { return stream_ && ready_ && !failed_; }
  // The stream died: tells the host once.
  void Fail(const std::string& why, FailureKind kind);
  // With the loop's lock held, once the stream is ready: lets Poke work.
  void ListenForPokes();
  // From any thread: the loop thread runs OnPoke soon (if the stream is
  // live). Without the loop's lock, which would wake the loop thread only
  // to have it wait for the lock.
  void Poke();
  virtual void OnPoke() {}
  // Called on the loop thread when the stream dies, before the host hears.
  virtual void OnFailed() {}
  // libpulse's moved callback for a stream that needs nothing else.
  static void OnMovedTell(pa_stream* stream, void* userdata);

  std::size_t Bytes(pa_usec_t usec) const { return pa_usec_to_bytes(usec, &spec_); }

  Connection& connection_;
  StreamHost& host_;
  pa_sample_spec spec_;
  pa_stream* stream_ = nullptr;
  std::string deviceName_;
  bool ready_ = false;
  bool failed_ = false;

 private:
  static void OnState(pa_stream* stream, void* userdata);
  static void OnPokeEvent(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags,
                          void* userdata);

  int pokeFd_ = -1;
  pa_io_event* pokeEvent_ = nullptr;
};

class CaptureStream final : public StreamBase, private FailureListener {
 public:
  CaptureStream(Connection& connection, StreamHost& host, const pa_sample_spec& spec)
      : StreamBase(connection, host, spec) {}
  ~CaptureStream() override;

  MMRESULT Open(pa_context* context, const StreamRequest& request);
  MMRESULT Start() override;
  MMRESULT Stop() override;
  void Wake() override;

 private:
  static void OnRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void OnBacklog(pa_stream* stream, int success, void* userdata);
  void ConnectionFailing() override;
  // After a pause in the deliveries: asks the server how much waits for us.
  void NoteDelivery();
  MMRESULT Cork(bool cork);
  // Whole-period servers: fragments that end where headers end.
  void AlignFragments(long long header);
  // The short fragment: kFragmentUsec in whole frames, at least one frame.
  std::size_t ShortFragment() const;
  void SetFragment(std::size_t bytes);
  void CheckAlignment();
  // Hands what libpulse holds for us to the service.
  void TakeDeliveries();

  bool running_ = false;
  // Deliveries left with libpulse until the buffer being filled can be
  // completed (see OnRead); not on whole-period servers.
  bool mayHold_ = false;
  int held_ = 0;
  // The server hands over fragments of exactly the size asked for (PipeWire).
  bool wholePeriods_ = false;
  // Started, but held corked until the first header is queued, so that the
  // first fragment begins with that header's first byte.
  std::atomic<bool> awaitingHeader_{false};
  // Fragments of `fragment_` bytes line up with headers of `header_` bytes;
  // `intoFragment_` bytes of the current fragment have come.
  bool aligned_ = false;
  std::size_t fragment_ = 0;
  std::size_t header_ = 0;
  std::size_t intoFragment_ = 0;
  // A process that was stopped (or a thread that did not run) finds the
  // server's backlog waiting: what is older than a device would keep is
  // taken as lost. When the last delivery came, the question in flight,
  // and how many of the oldest bytes still to come are to be dropped.
  pa_usec_t lastDelivery_ = 0;
  pa_operation* backlogOp_ = nullptr;
  std::uint64_t skip_ = 0;
};

class PlaybackStream final : public StreamBase {
 public:
  PlaybackStream(Connection& connection, StreamHost& host, const pa_sample_spec& spec)
      : StreamBase(connection, host, spec) {}
  ~PlaybackStream() override;

  MMRESULT Open(pa_context* context, const StreamRequest& request);
  void Wake() override { Poke(); }
  void Flush() override;

 private:
  static void OnWrite(pa_stream* stream, std::size_t bytes, void* userdata);
  static void OnUnderflow(pa_stream* stream, void* userdata);
  static void OnMoved(pa_stream* stream, void* userdata);
  static void OnTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                     void* userdata);
  static void OnTiming(pa_stream* stream, int success, void* userdata);
  static void OnCushionOver(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                            void* userdata);
  static void OnGuard(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                      void* userdata);
  void OnFailed() override;
  void OnPoke() override;

  void WriteQueued();
  void ReportGap();
  void Trigger();
  void HoldForCushion();
  void KeepTicking();
  void ReportPlayed();
  // Copies the service's bytes into `out`, header by header, noting where
  // each header ends; answers how many.
  std::size_t RenderNotingEnds(std::uint8_t* out, std::size_t size);
  // Whole-period servers: silence of our own before the server adds its own.
  void ArmGuard();
  // Whether the queue ends where a period of the server ends, as far as its
  // reads in this run tell: then the server plays our last bytes without
  // silence after them.
  bool EndsOnWholePeriod() const;
  void Guard();
  bool WriteSilence(std::size_t bytes);
  void ReplaceGuardSilence();
  // The offset of the next write: negative after silence was given back.
  std::int64_t TakeSeek();
  void Cork(bool cork);
  // Bookkeeping of what was sent: the time model.
  void Sent(std::size_t bytes);
  void DropQueued();
  void Disarm(pa_time_event* event, bool& armed);

  pa_time_event* tick_ = nullptr;
  pa_time_event* trigger_ = nullptr;
  pa_time_event* guard_ = nullptr;
  bool triggerArmed_ = false;
  bool guardArmed_ = false;
  // Nothing was written since the open or the last flush: the next write
  // waits for the cushion first.
  bool starved_ = true;
  bool cushionOver_ = false;
  bool tickArmed_ = false;
  // When the armed ask is due.
  pa_usec_t tickAt_ = 0;
  pa_operation* timingOp_ = nullptr;
  // When we last asked for timing, and how far behind the clock the server
  // last said our bytes are heard (its sink latency).
  pa_usec_t lastAsk_ = 0;
  pa_usec_t lagUsec_ = 0;
  // Where headers end that were not yet heard (timing is asked for when the
  // next one is due), and the silence we wrote between the service's bytes.
  PlaybackLedger ledger_;
  // What this kind of server needs (playback_profile.h).
  PlaybackProfile profile_ = PlaybackProfile::For(false);
  // Server bytes per byte of the service: 2 where 8-bit data goes to the
  // server as 16-bit. Stream positions (`sent_`, header ends, gaps) count
  // the server's bytes; `handed_` and `played_` the service's.
  std::size_t widening_ = 1;
  // Where the server is by the clock: runs, pace and periods.
  PlaybackClock clock_;
  // Off unless ORVANTA_PLAYBACK_TRACE names a file (playback_trace.h).
  PlaybackTrace trace_;
  // The queue ends in the guard's silence, from stream position `guardTail_`
  // on; and how far back the next write goes to replace some of it.
  bool guardTailed_ = false;
  std::uint64_t guardTail_ = 0;
  std::int64_t seek_ = 0;
  bool corked_ = false;
  // Byte counts since the open. Render handed out `handed_`; we wrote `sent_`
  // to the server, the gaps' bytes of them our own silence.
  std::uint64_t handed_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t played_ = 0;
  // Everything sent before this was dropped by a flush: it counts as heard.
  std::uint64_t flushedTo_ = 0;
  // Underruns: the service's bytes were written since the open or the last
  // flush, and the time model says the last of them runs out at `dataEnd_`.
  // Since then the server said it ran dry at `dryAt_` (0: it did not), or
  // the guard played our silence or corked (`padded_`).
  bool dataSent_ = false;
  pa_usec_t dataEnd_ = 0;
  pa_usec_t dryAt_ = 0;
  bool padded_ = false;
  // A header was queued since the host last heard how far we played (a
  // zero-length one must come back too).
  bool pokePending_ = false;
  // Written since the last trigger: a tail must not wait behind silence the
  // sink rendered ahead, nor (whole-period servers) for prebuffering.
  bool untriggered_ = false;
  // PulseAudio: the server may have run dry (a new run by the clock, or its
  // word), so the next tail is triggered.
  bool mayHaveRunDry_ = true;
  // When the server's read index last moved, to tell how much of what it
  // took still sits in the sink.
  std::int64_t lastReadIndex_ = -1;
  pa_usec_t lastReadMove_ = 0;
};

}  // namespace platform::audio::pulse
