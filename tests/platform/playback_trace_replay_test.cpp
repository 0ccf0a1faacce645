// Playback sessions recorded on real servers (ORVANTA_PLAYBACK_TRACE; see
// fixtures/README), replayed without one: the clock, told the same things,
// answers the same, and the guard decides the same, line by line. A change
// to the clock or the guard that changes what they did on a real server
// shows here, with the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/audio_devices/guard_rules.h"
#include "platform/audio_devices/playback_clock.h"
#include "platform/audio_devices/playback_trace.h"

namespace {

using platform::audio::pulse::ClockState;
using platform::audio::pulse::DecideGuard;
using platform::audio::pulse::GuardStep;
using platform::audio::pulse::GuardView;
using platform::audio::pulse::PlaybackClock;

struct Replayed {
  int lines = 0;
  std::map<char, int> told;  // by kind of line
  std::map<GuardStep, int> steps;
};

// Replays one file; every mismatch fails with its line.
Replayed Replay(const std::string& path) {
  Replayed r;
  std::ifstream file(path);
  EXPECT_TRUE(file) << "no fixture " << path;
  std::map<int, PlaybackClock> clocks;
  std::string line;
  const PlaybackClock::Usec cautious = PlaybackClock::kBoundUsec + PlaybackClock::kGuardMarginUsec;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++r.lines;
    const std::string where = path + ": " + line;
    std::istringstream in(line);
    int id = 0;
    char op = 0;
    in >> id >> op;
    ++r.told[op];
    PlaybackClock& c = clocks[id];
    unsigned long long a = 0, b = 0, t = 0;
    int flag = 0;
    switch (op) {
      case 'F':
        in >> a >> b;
        c = PlaybackClock();
        c.SetFormat(static_cast<std::uint32_t>(a), b);
        break;
      case 'S':
        in >> a >> b >> t >> flag;
        EXPECT_EQ(c.Sent(a, b, t), flag != 0) << where;
        break;
      case 'P':
        in >> a >> b >> t;
        c.NotePace(a, b, t);
        break;
      case 'D': c.Dropped(); break;
      case 'R': c.RelearnPace(); break;
      case 'T':
        in >> a;
        c.TakeBack(a);
        break;
      case 'G': {
        GuardView v;
        int allHeard = 0, whole = 0, step = 0;
        in >> v.now >> v.end >> v.lead >> v.tick >> allHeard >> whole >> step;
        v.allHeard = allHeard != 0;
        v.endsOnWholePeriod = whole != 0;
        EXPECT_EQ(v.end, c.End()) << where;
        EXPECT_EQ(v.lead, c.GuardLead()) << where;
        EXPECT_EQ(static_cast<int>(DecideGuard(v)), step) << where;
        ++r.steps[static_cast<GuardStep>(step)];
        continue;
      }
      default:
        ADD_FAILURE() << "unknown line " << where;
        continue;
    }
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, ClockState(c)) << where;
    EXPECT_GE(c.GuardLead(), cautious) << where;
    EXPECT_LE(c.GuardLead(), 2 * cautious) << where;
  }
  return r;
}

std::string Fixture(const char* name) { return std::string(ORVANTA_FIXTURES) + "/" + name; }

// What each session holds: the server's kind, and what happened in it.
struct Session {
  const char* file;
  bool wholePeriods;  // the guard had to act (a whole-period server)
  bool moved;         // the stream moved to another sink
};

class RecordedSession : public ::testing::TestWithParam<Session> {};

TEST_P(RecordedSession, ReplaysLineForLine) {
  Replayed r = Replay(Fixture(GetParam().file));
  EXPECT_GT(r.lines, 20);
  EXPECT_GE(r.told['F'], 1);
  EXPECT_GE(r.told['D'], 1) << "every session ends in a flush";
  EXPECT_EQ(r.told['R'] > 0, GetParam().moved);
  if (GetParam().wholePeriods) {
    EXPECT_FALSE(r.steps.empty()) << "the guard never acted";
    EXPECT_GT(r.told['P'], 0) << "no timing answer taught the clock";
  } else {
    EXPECT_TRUE(r.steps.empty()) << "a guard acted on a server that needs none";
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothServers, RecordedSession,
    ::testing::Values(Session{"pulseaudio-echo-2048.trace", false, false},
                      Session{"pulseaudio-echo-64.trace", false, false},
                      Session{"pulseaudio-moved-and-stalled.trace", false, true},
                      Session{"pipewire-echo-2048.trace", true, false}, Session{"pipewire-echo-64.trace", true, false},
                      Session{"pipewire-moved-and-stalled.trace", true, true}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

}  // namespace
