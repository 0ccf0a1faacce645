// What a playback stream does differently on each kind of server, chosen
// once at the open: PulseAudio, which takes what it is given and waits when
// it runs dry, or a whole-period server (PipeWire), which plays nothing of a
// period it cannot fill and pads a stream that runs dry with zero bytes.
#pragma once

#include <pulse/sample.h>

namespace platform::audio::pulse {

// How far ahead the server's queue is kept filled. It delays nothing that
// starts from silence (the tail is triggered at once); it only lets a busy
// machine wake us late without a gap in the sound.
inline constexpr pa_usec_t kTargetUsec = 200 * PA_USEC_PER_MSEC;
// A whole-period server (PipeWire) splits the latency a stream asks for:
// half of what is left after two requests goes to its graph, the rest is
// the stream's queue. Asked for twice the target, with the requests below,
// it queues 300 ms, so a whole 2048-frame block (186 ms at 11025 Hz) is
// written at once; a longer one a request at a time.
inline constexpr pa_usec_t kWholePeriodTargetUsec = 2 * kTargetUsec;
// A stream that has not played yet (or was flushed) holds its first block
// this long before writing it, so that the block after it (in an echo, the
// next capture buffer) arrives before this one ends even when it comes a few
// milliseconds late: a short delay once, instead of a gap at every block.
// Should a block come later still, the server pauses (or, on a whole-period
// server, plays the guard's silence) until it arrives, and the delay grows to
// that lateness; it never grows by more.
inline constexpr pa_usec_t kCushionUsec = 5 * PA_USEC_PER_MSEC;
// A whole-period server hands a recorder its blocks whole, within about a
// millisecond of when they fill (unless its graph misses a cycle, which a
// cushion of a few milliseconds does not cover either): there a shorter
// hold does, and an echo is 3 ms earlier.
inline constexpr pa_usec_t kWholePeriodCushionUsec = 2 * PA_USEC_PER_MSEC;
// PulseAudio asks for more bytes each time this much of the queue has
// played; left to itself it picks 20 ms, 50 wake-ups a second even when the
// service has nothing more to give, as in an echo. Half the target asks ten
// times a second and still refills long before the queue runs low.
inline constexpr pa_usec_t kRequestUsec = kTargetUsec / 2;
// The latency a stream asks PulseAudio for. With latency adjustment the
// server gives the sink's own buffer half of what is left after two
// requests, and the rest to the stream's queue: asked for the target and a
// request, the sink runs 50 ms ahead (a quarter of the target), not at the
// least it can (a sound card's sink would then wake every few milliseconds).
inline constexpr pa_usec_t kLatencyUsec = kTargetUsec + kRequestUsec;
// A whole-period server (PipeWire) asks for more every period while its
// request size is below one, whatever the service has to give: left to
// itself it picks 20 ms, a wake-up for each of its 23 ms periods at 11025 Hz,
// about 40 a second in an echo where the block was written whole when it
// came. Asked to wait for half the target, it asks ten times a second.
inline constexpr pa_usec_t kWholePeriodRequestUsec = kTargetUsec / 2;

struct PlaybackProfile {
  // The latency the stream asks for (its queue), and how much of it plays
  // before the server asks for more.
  pa_usec_t queueUsec;
  pa_usec_t requestUsec;
  // Start, and resume after running dry, as soon as a frame is queued.
  bool prebufOneFrame;
  // How long a stream that has not played yet holds its first block.
  pa_usec_t cushionUsec;
  // 8-bit data goes to the server as 16-bit, so that a zero sample, which
  // such a server pads with, is silence.
  bool widenEightBit;
  // Corked while there is nothing to play, silence of our own (the guard)
  // before the server would pad, and the server's pace learned from its
  // timing answers.
  bool guarded;
  // Once the server asks for more, the rest of a header goes in one write
  // (up to kTargetUsec), even where it asked for less.
  bool headerInOneWrite;
  // Every tail is triggered when the queue drains; news that the server ran
  // dry adds nothing then.
  bool triggerEveryTail;

  static constexpr PlaybackProfile For(bool wholePeriods) {
    if (wholePeriods)
      return {kWholePeriodTargetUsec, kWholePeriodRequestUsec, false, kWholePeriodCushionUsec, true, true, false, true};
    return {kLatencyUsec, kRequestUsec, true, kCushionUsec, false, false, true, false};
  }
};

}  // namespace platform::audio::pulse
