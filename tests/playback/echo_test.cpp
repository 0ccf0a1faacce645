// Capture echoed to playback, as the demo wires it: every full buffer that
// TOrvantaIn lends to OnData is handed to TOrvantaOut::Play.
#include <fstream>

#include "playback_fixture.h"

namespace playback_test {
namespace {

TEST_F(PlaybackTest, EchoPlaysExactlyTheFullInputBuffersInOrder) {
  const std::string input = Bytes(11025 * 3, 7);
  const auto inputPath = playback_test::TempPath("in.raw");
  std::ofstream(inputPath, std::ios::binary) << input;
  setenv("ORVANTA_VIRTUAL_INPUT", inputPath.string().c_str(), 1);

  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  in.SetSamples(11025);
  out.SetSamples(11025);
  in.SetMaxBuffers(3);
  in.SetBufferSize(2048);
  int echoed = 0, partial = 0;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    if (size != in.BufferSize()) {
      ++partial;
      return;
    }
    EXPECT_TRUE(out.Play(data, size));
    ++echoed;
  });
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(out.Open());
  // The capture buffers are queued when the open notification is handled;
  // what the device records before that has nowhere to go.
  platform::ProcessMessages();
  for (int step = 0; step < 100; ++step) Run(20);  // two seconds, in uneven slices of a buffer

  in.Close();
  platform::ProcessMessages();
  for (int step = 0; step < 100 && out.QueuedCount() > 0; ++step) Run(20);
  out.Close();

  EXPECT_GE(echoed, 10);
  EXPECT_EQ(partial, 0);
  EXPECT_TRUE(SameBytes(Output(), input.substr(0, static_cast<std::size_t>(echoed) * 2048)));
  std::filesystem::remove(inputPath);
}

}  // namespace
}  // namespace playback_test
