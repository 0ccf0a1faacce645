// A stream on the default device (wvMapper) follows the default when the
// user changes it while the stream runs, as desktop programs do when
// headphones are plugged in; a numbered device stays where it was. On a
// server of the test's own, so that the shared one keeps its defaults.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using pulse_test::RawFormat;

const RawFormat kU8{"u8", 11025, 1};
const RawFormat kS16{"s16le", 44100, 2};

class DefaultDevice : public OwnServerTest {
 protected:
  // pactl on the test's server (PULSE_SERVER points at it).
  static bool Pactl(const std::string& args) { return std::system(("pactl " + args + " >/dev/null").c_str()) == 0; }
};

// Blocks that never hold 0x80 or 0: any silence or padding shows.
std::vector<std::vector<std::uint8_t>> Blocks(int n, std::size_t bytes, std::uint32_t seed) {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < n; ++i) {
    blocks.push_back(pulse_test::Pattern(bytes, seed + static_cast<std::uint32_t>(i)));
    for (auto& b : blocks.back()) b = b ? b : 1;
  }
  return blocks;
}

bool PlayAll(orvanta::TOrvantaOut& out, const std::vector<std::vector<std::uint8_t>>& blocks) {
  for (const auto& b : blocks)
    if (!out.Play(reinterpret_cast<const char*>(b.data()), static_cast<std::int32_t>(b.size()))) return false;
  return true;
}

TEST_F(DefaultDevice, PlaybackOnTheDefaultMovesWithItAndANumberedDeviceStays) {
  ASSERT_TRUE(Pactl("set-default-sink orvanta_in"));
  const int pinnedNumber = pulse_test::OutputNumber("orvanta_default");
  ASSERT_GE(pinnedNumber, 0);
  pulse_test::Recorder oldSink("orvanta_in.monitor", kU8);
  pulse_test::Recorder newSink("orvanta_out.monitor", kU8);
  pulse_test::Recorder pinnedSink("orvanta_default.monitor", kS16);
  ASSERT_TRUE(pulse_test::RunLoopUntil(
      [&] { return !oldSink.Snapshot().empty() && !newSink.Snapshot().empty() && !pinnedSink.Snapshot().empty(); },
      20s))
      << "the recorders did not start";

  orvanta::TOrvantaOut mapped(nullptr), pinned(nullptr);
  mapped.SetSamples(11025);
  pinned.SetSamples(44100);
  pinned.SetChannels(2);
  pinned.SetSampleBits(16);
  pinned.SetDevice(pulse_test::DeviceFor(pinnedNumber));
  int mappedDone = 0, pinnedDone = 0;
  mapped.SetOnDone([&](orvanta::TObject*) { ++mappedDone; });
  pinned.SetOnDone([&](orvanta::TObject*) { ++pinnedDone; });
  // The component on the default says where it went; the pinned one stays.
  std::vector<std::string> mappedMoves;
  int pinnedMoves = 0;
  mapped.SetOnDeviceChange([&](orvanta::TObject*, orvanta::TOVServingChange c) {
    if (c == orvanta::scMoved) mappedMoves.push_back(mapped.ServingDevice());
  });
  pinned.SetOnDeviceChange([&](orvanta::TObject*, orvanta::TOVServingChange c) { pinnedMoves += c == orvanta::scMoved; });
  ASSERT_TRUE(mapped.Open());
  ASSERT_TRUE(pinned.Open());

  // 1.6 s of 0.1 s blocks on each after a lead-in of silence (a sink that
  // starts a stream renders its first milliseconds again, and its monitor
  // keeps the first version); the default changes after 0.6 s.
  const auto blocks = Blocks(16, 1102, 300);
  const auto pinnedBlocks = Blocks(16, 4410 * 4, 400);
  const std::vector<std::vector<std::uint8_t>> leadIn{std::vector<std::uint8_t>(551, 0x80)};
  const std::vector<std::vector<std::uint8_t>> pinnedLeadIn{std::vector<std::uint8_t>(2205 * 4, 0)};
  ASSERT_TRUE(PlayAll(mapped, leadIn) && PlayAll(mapped, blocks));
  ASSERT_TRUE(PlayAll(pinned, pinnedLeadIn) && PlayAll(pinned, pinnedBlocks));
  pulse_test::RunLoopFor(600ms);
  ASSERT_TRUE(Pactl("set-default-sink orvanta_out"));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return mappedDone == 17 && pinnedDone == 17; }, 10s))
      << mappedDone << " and " << pinnedDone << " of 17 blocks came back";
  pulse_test::RunLoopFor(300ms);
  EXPECT_EQ(mappedDone, 17) << "a block came back twice";
  EXPECT_EQ(pinnedDone, 17) << "a block came back twice";
  ASSERT_FALSE(mappedMoves.empty()) << "no event for the move";
  EXPECT_EQ(mappedMoves.back(), "orvanta_out");
  EXPECT_EQ(pinnedMoves, 0);
  mapped.Close();
  pinned.Close();

  const auto before = oldSink.Stop(), after = newSink.Stop(), stayed = pinnedSink.Stop();
  // Each block whole on one sink or the other, the first ones on the old
  // default, the last ones on the new; around the switch the server may cut
  // one block (what it had already given the old sink), no more.
  int onOld = 0, onNew = 0, lastOld = -1, firstNew = 16;
  for (int i = 0; i < 16; ++i) {
    const bool old = pulse_test::FindBytes(before, blocks[i]) >= 0;
    const bool now = pulse_test::FindBytes(after, blocks[i]) >= 0;
    EXPECT_FALSE(old && now) << "block " << i << " played on both sinks";
    if (old) ++onOld, lastOld = i;
    if (now) ++onNew, firstNew = std::min(firstNew, i);
  }
  EXPECT_GE(onOld, 3) << "the first blocks did not play on the old default";
  EXPECT_GE(onNew, 7) << "the last blocks did not play on the new default";
  EXPECT_LT(lastOld, firstNew) << "blocks out of order around the switch";
  EXPECT_GE(onOld + onNew, 15) << "more than one block was lost around the switch";
  for (int i = 0; i < 16; ++i)
    EXPECT_GE(pulse_test::FindBytes(stayed, pinnedBlocks[i]), 0) << "pinned block " << i << " left its device";
}

TEST_F(DefaultDevice, CaptureOnTheDefaultMovesWithIt) {
  ASSERT_TRUE(Pactl("set-default-source orvanta_in.monitor"));
  orvanta::TOrvantaIn in(nullptr);
  in.SetSamples(11025);
  in.SetMaxBuffers(3);
  in.SetBufferSize(551);  // 50 ms
  std::vector<std::uint8_t> received;
  int opened = 0;
  in.SetOnOpen([&](orvanta::TObject*) { ++opened; });
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    received.insert(received.end(), data, data + size);
  });
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return opened == 1; }, 5s));

  const auto play = [&](const char* sink, const std::vector<std::uint8_t>& bytes) {
    return pulse_test::PlayWithPacatWhileLooping(sink, kU8, bytes, 10s);
  };
  const auto first = Blocks(1, 5512, 500)[0];
  const auto second = Blocks(1, 5512, 600)[0];
  std::vector<std::uint8_t> lead(1102, 0x80);
  std::vector<std::uint8_t> a = lead, b = lead;
  a.insert(a.end(), first.begin(), first.end());
  b.insert(b.end(), second.begin(), second.end());
  a.resize(a.size() + 2205, 0x80);
  b.resize(b.size() + 2205, 0x80);
  ASSERT_TRUE(play("orvanta_in", a));
  ASSERT_TRUE(Pactl("set-default-source orvanta_out.monitor"));
  pulse_test::RunLoopFor(200ms);
  ASSERT_TRUE(play("orvanta_out", b));
  pulse_test::RunLoopFor(300ms);
  in.Close();
  EXPECT_GE(pulse_test::FindBytes(received, first), 0) << "what played on the old default was not recorded";
  EXPECT_GE(pulse_test::FindBytes(received, second), 0) << "what played on the new default was not recorded";
}

}  // namespace
