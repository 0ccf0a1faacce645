// The playback stream's bookkeeping, driven by any sequence of what a
// server and a guard can do: writes of the service's bytes and of silence,
// header ends, timing answers at any pace (whole periods or not, missed
// cycles), silence given back, flushes, pauses, and the whole-period guard
// acting on what it decides. It checks what the
// stream relies on: the silence counted among what was heard never goes
// back, never exceeds what was heard or written as silence; heard header
// ends are gone; the guard's lead stays within its bounds; and no
// arithmetic overflows (the sanitizers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audio_devices/guard_rules.h"
#include "platform/audio_devices/playback_clock.h"
#include "platform/audio_devices/playback_ledger.h"

namespace {

using platform::audio::pulse::DecideGuard;
using platform::audio::pulse::GuardStep;
using platform::audio::pulse::GuardView;
using platform::audio::pulse::PlaybackClock;
using platform::audio::pulse::PlaybackLedger;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool Empty() const { return at >= size; }
  std::uint8_t Next() { return at < size ? data[at++] : 0; }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  constexpr std::uint64_t kFrame = 2;  // 8-bit mono widened to 16-bit
  PlaybackClock clock;
  clock.SetFormat(11025, kFrame);
  PlaybackLedger ledger;
  PlaybackClock::Usec now = 1000000;
  std::uint64_t sent = 0, heard = 0, flushedTo = 0, silenceWritten = 0, lastSilence = 0;
  const PlaybackClock::Usec cautious = PlaybackClock::kBoundUsec + PlaybackClock::kGuardMarginUsec;

  while (!in.Empty()) {
    const std::uint8_t op = in.Next();
    const std::uint64_t arg = in.Next();
    switch (op % 8) {
      case 0: {  // the service's bytes
        const std::uint64_t bytes = (arg + 1) * kFrame * 8;
        clock.Sent(sent, bytes, now);
        sent += bytes;
        if (in.Next() & 1) ledger.NoteEnd(sent);
        break;
      }
      case 1: {  // the guard's silence
        const std::uint64_t bytes = (arg % 64 + 1) * kFrame;
        if (!ledger.AddGap(sent, bytes)) break;
        clock.Sent(sent, bytes, now);
        sent += bytes;
        silenceWritten += bytes;
        break;
      }
      case 2:  // time passes
        now += arg * 250;
        break;
      case 3: {  // a timing answer: the server took up to `taken` (whole frames), `heard` of it was heard
        const std::uint64_t taken = (heard + (sent - heard) * arg / 255) / kFrame * kFrame;
        const PlaybackClock::Usec age = in.Next() * 100u;
        clock.NotePace(now, now - (age < now ? age : now), taken);
        std::uint64_t h = (heard + (taken - heard) * in.Next() / 255) / kFrame * kFrame;
        if (h < flushedTo) h = flushedTo;
        if (h > sent) h = sent;
        heard = h;
        ledger.ForgetEndsUpTo(heard);
        Check(!ledger.HasEnds() || ledger.OldestEnd() > heard);
        const std::uint64_t silence = ledger.SilenceBefore(heard);
        Check(silence >= lastSilence && silence <= heard && silence <= silenceWritten);
        lastSilence = silence;
        break;
      }
      case 4: {  // silence given back before the server took it, as the guard does
        const PlaybackLedger::Gap* last = ledger.Newest();
        if (!last || last->at + last->length != sent || clock.RunStart() == 0 || now < clock.RunStart() ||
            clock.End() <= now)
          break;
        const std::uint64_t byClock = clock.ByClock(now);
        std::uint64_t from = last->at + last->length * arg / 255;
        from = from / kFrame * kFrame;
        if (from < byClock || from < heard || from < last->at) break;
        const std::uint64_t bytes = sent - from;
        if (clock.ToUsec(bytes) > clock.End() - now) break;
        ledger.ShortenNewest(bytes);
        clock.TakeBack(bytes);
        sent = from;
        silenceWritten -= bytes;
        break;
      }
      case 5:  // a flush: what the server held counts as heard
        clock.Dropped();
        flushedTo = sent;
        break;
      case 6:  // a move to another device
        clock.RelearnPace();
        break;
      case 7: {  // the guard's timer fires, and the guard does what it decides
        GuardView v;
        v.now = now;
        v.end = clock.End();
        v.lead = clock.GuardLead();
        v.tick = 40000;
        v.allHeard = heard >= sent && (arg & 1);
        v.endsOnWholePeriod = clock.Grid().Known() && clock.Grid().OnEdge(sent);
        const GuardStep step = DecideGuard(v);
        Check((step == GuardStep::Rearm) == (v.now + v.lead < v.end));
        if (step == GuardStep::Cork) {
          clock.Dropped();  // the silence still queued is dropped
          flushedTo = sent;
          break;
        }
        if (step != GuardStep::Silence && step != GuardStep::Relearn) break;
        if (step == GuardStep::Relearn) clock.RelearnPace();
        std::uint64_t bytes = clock.Grid().Known() ? clock.Grid().NextEdge(sent) - sent : 0;
        if (bytes == 0) bytes = clock.ToBytes(10000);
        bytes -= bytes % kFrame;  // the stream writes whole frames only
        if (bytes == 0 || !ledger.AddGap(sent, bytes)) break;
        clock.Sent(sent, bytes, now);
        sent += bytes;
        silenceWritten += bytes;
        Check(clock.End() > now);  // silence always reaches past now
        break;
      }
    }
    const PlaybackClock::Usec lead = clock.GuardLead();
    Check(lead >= cautious && lead <= 2 * cautious);
    Check(clock.RunStart() == 0 || clock.End() >= clock.RunStart() || clock.End() == 0);
  }
  return 0;
}
