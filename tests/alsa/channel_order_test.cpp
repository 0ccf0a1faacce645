// Our channels reach a device's speakers by position: 5.1 in dwChannelMask's
// order (front left, front right, centre, LFE, back left, back right) is
// reordered for a device that keeps ALSA's order (front left, front right,
// rear left, rear right, centre, LFE), both ways, and passes as it is where
// the device keeps ours. The devices are the file plugin over a null PCM
// with the channel map of the case.
#include <alsa/asoundlib.h>

#include <chrono>
#include <string>

#include "alsa_fixture.h"
#include "orvanta/orvanta.h"
#include "platform/audio_devices/alsa_channels.h"
#include "pulse/pulse_support.h"

namespace {

using namespace std::chrono_literals;
using platform::audio::alsa::ChannelOrder;

constexpr int kChannels = 6;
constexpr int kRate = 8000;
constexpr std::size_t kFrames = 800;

struct DeviceCase {
  const char* label;
  const char* chmap;         // the null PCM's map; empty: it tells none
  int slotOf[kChannels];     // where each of our channels sits in the device's frame
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.label; }

// 16-bit frames whose every sample names its channel (high byte) and frame.
std::vector<std::uint8_t> Tagged(const int (&slotOf)[kChannels], bool deviceOrder) {
  std::vector<std::uint8_t> bytes(kFrames * kChannels * 2);
  for (std::size_t f = 0; f < kFrames; ++f)
    for (int c = 0; c < kChannels; ++c) {
      const std::size_t at = (f * kChannels + static_cast<std::size_t>(deviceOrder ? slotOf[c] : c)) * 2;
      bytes[at] = static_cast<std::uint8_t>(f);
      bytes[at + 1] = static_cast<std::uint8_t>(0x10 * (c + 1));
    }
  return bytes;
}

class ChannelOrderOnDevices : public AlsaTest, public ::testing::WithParamInterface<DeviceCase> {
 protected:
  void SetUp() override {
    AlsaTest::SetUp();
    const std::string chmap = *GetParam().chmap ? std::string(" chmap [ \"") + GetParam().chmap + "\" ]" : "";
    UseConfiguration(R"(
pcm.!default {
  type asym
  playback.pcm { type file slave.pcm { type null)" + chmap + R"( } file "@DIR@/out.raw" format "raw" }
  capture.pcm { type file slave.pcm { type null)" + chmap + R"( } file "/dev/null" infile "@DIR@/in.raw" format "raw" }
}
)");
    if (!DefaultOpens()) GTEST_SKIP() << "libasound cannot open the file plugin's PCM here (is aplay installed?)";
  }
  template <typename Component>
  static void Apply(Component& c) {
    c.SetSamples(kRate);
    c.SetChannels(kChannels);
    c.SetSampleBits(16);
  }
};

TEST_P(ChannelOrderOnDevices, PlaysAndRecordsEachChannelOnItsSpeaker) {
  const DeviceCase& d = GetParam();
  {
    orvanta::TOrvantaOut out(nullptr);
    Apply(out);
    int done = 0;
    out.SetOnDone([&](orvanta::TObject*) { ++done; });
    ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());
    const std::vector<std::uint8_t> ours = Tagged(d.slotOf, false);
    ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(ours.data()), static_cast<std::int32_t>(ours.size())));
    ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 1; }, 5s));
    out.Close();
    EXPECT_EQ(alsa_test::ReadFile(Path("out.raw")), Tagged(d.slotOf, true)) << "played";
  }
  std::vector<std::uint8_t> file = Tagged(d.slotOf, true);
  // Longer than what is checked: the plugin complains at the file's end,
  // and the device reads up to its buffer ahead.
  for (int i = 0; i < 3; ++i) file.insert(file.end(), file.begin(), file.begin() + static_cast<long>(kFrames * kChannels * 2));
  alsa_test::WriteFile(Path("in.raw"), file);
  orvanta::TOrvantaIn in(nullptr);
  Apply(in);
  in.SetMaxBuffers(3);
  in.SetBufferSize(kChannels * 2 * 80);
  std::vector<std::uint8_t> received;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) { received.insert(received.end(), data, data + size); });
  ASSERT_TRUE(in.Open()) << ::testing::PrintToString(Errors());
  const std::size_t wanted = kFrames * kChannels * 2;
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return received.size() >= wanted; }, 5s));
  in.Close();
  received.resize(wanted);
  EXPECT_EQ(received, Tagged(d.slotOf, false)) << "recorded";
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ChannelOrderOnDevices,
    ::testing::Values(DeviceCase{"AlsaOrder", "FL,FR,RL,RR,FC,LFE", {0, 1, 4, 5, 2, 3}},
                      DeviceCase{"OurOrder", "FL,FR,FC,LFE,RL,RR", {0, 1, 2, 3, 4, 5}},
                      DeviceCase{"SideSpeakers", "FL,FR,SL,SR,FC,LFE", {0, 1, 4, 5, 2, 3}},
                      DeviceCase{"NoneTold", "", {0, 1, 4, 5, 2, 3}}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.label; });

// Where the device lacks a speaker of ours, or two of ours would share one,
// nothing is moved: better every channel somewhere than one lost.
TEST(AlsaChannelOrder, MovesNothingWhereAPositionHasNoPlace) {
  const std::vector<unsigned> ours = {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR};
  struct Case {
    const char* label;
    std::vector<unsigned> device;
  };
  const Case cases[] = {
      {"a speaker missing", {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_TC}},
      {"positions unknown", std::vector<unsigned>(6, SND_CHMAP_UNKNOWN)},
      {"fewer channels", {SND_CHMAP_FL, SND_CHMAP_FR}},
  };
  for (const Case& c : cases) {
    const ChannelOrder order(ours, c.device, 2);
    EXPECT_FALSE(order.Reorders()) << c.label;
  }
  EXPECT_TRUE(ChannelOrder(ours, {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE}, 2)
                  .Reorders());
}

}  // namespace
