#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "platform/audio_service.h"
#include "platform/diagnostics.h"

using namespace orvanta;
using platform::AudioCall;

namespace {

TEST_F(CaptureTest, StartsWithItsDefaults) {
  EXPECT_EQ(in->channels(), 1);
  EXPECT_EQ(in->samples(), 8000);
  EXPECT_EQ(in->SampleBits(), 8);
  EXPECT_EQ(in->MaxBuffers(), 2);
  EXPECT_EQ(in->BufferSize(), 2048);
  EXPECT_EQ(in->device(), wvMapper);
  EXPECT_EQ(in->DeviceID(), 0);
  EXPECT_FALSE(in->IsOpen());
  EXPECT_FALSE(in->IsStarted());
  EXPECT_EQ(in->BufferCount(), 0);
}

TEST_F(CaptureTest, DeliversEveryFilledBufferInOrderAndKeepsThemCirculating) {
  const std::vector<char> input = UseInputPattern(40000);
  in->SetSamples(11025);
  in->SetMaxBuffers(3);
  ASSERT_TRUE(in->Open());
  EXPECT_EQ(in->BufferCount(), 0);  // buffers come with the open notification
  platform::ProcessMessages();
  EXPECT_EQ(events, std::vector<std::string>{"open"});
  EXPECT_EQ(in->BufferCount(), 3);
  const long blocks = platform::LiveBlockCount();
  for (int i = 0; i < 30; ++i) Run(100);  // 3 s: 33075 bytes, 16 whole buffers
  EXPECT_EQ(Count("data 2048"), 16);
  ASSERT_EQ(received.size(), 16u * 2048);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), input.begin()));
  EXPECT_EQ(platform::LiveBlockCount(), blocks);  // nothing allocated per buffer
  in->Close();
  EXPECT_FALSE(in->IsOpen());
  EXPECT_FALSE(in->IsStarted());
  EXPECT_EQ(in->BufferCount(), 0);
  platform::ProcessMessages();
  EXPECT_EQ(events.back(), "close");
  // The partly filled buffer that the close gave back is not handed out.
  EXPECT_EQ(received.size(), 16u * 2048);
}

TEST_F(CaptureTest, NineBuffersUseEveryHeaderSlot) {
  in->SetMaxBuffers(9);
  in->SetBufferSize(16);
  in->Open();
  platform::ProcessMessages();
  EXPECT_EQ(in->BufferCount(), 9);
  Run(18);  // 144 bytes: all nine come back once and go out again
  EXPECT_EQ(Count("data 16"), 9);
  Run(18);
  EXPECT_EQ(Count("data 16"), 18);
}

TEST_F(CaptureTest, SizesAndCountsSetBeforeTheOpenNotificationCountButNotWhileRunning) {
  in->Open();
  in->SetMaxBuffers(4);
  in->SetBufferSize(100);
  platform::ProcessMessages();
  EXPECT_EQ(in->BufferCount(), 4);
  in->SetMaxBuffers(2);
  in->SetBufferSize(200);
  in->SetSamples(16000);
  Run(100);  // 800 bytes at the rate of the open: 8 buffers of 100
  EXPECT_EQ(Count("data 100"), 8);
  EXPECT_EQ(in->BufferCount(), 4);
  in->Close();
  events.clear();
  in->Open();
  platform::ProcessMessages();
  EXPECT_EQ(in->BufferCount(), 2);
  Run(100);  // 1600 bytes at the new rate
  EXPECT_EQ(Count("data 200"), 8);
}

TEST_F(CaptureTest, ABufferGivenBackEmptyFiresNothingAndGoesBackToTheDevice) {
  in->SetMaxBuffers(3);
  in->SetBufferSize(1000);
  in->Open();
  platform::ProcessMessages();
  Run(50);  // 400 bytes into the first buffer
  platform::waveInReset(in->DeviceID());
  platform::ProcessMessages();
  // The partly filled one reports its 400 bytes, the two empty ones nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"open", "data 400"}));
  EXPECT_EQ(in->BufferCount(), 3);
  platform::waveInStart(in->DeviceID());
  Run(375);  // 3000 bytes: all three, re-queued, fill again
  EXPECT_EQ(Count("data 1000"), 3);
}

TEST_F(CaptureTest, CloseOnAClosedComponentIssuesNoCall) {
  in->Close();
  in->Open();
  platform::ProcessMessages();
  in->Close();
  const int stops = platform::CallCount(AudioCall::InStop), closes = platform::CallCount(AudioCall::InClose),
            resets = platform::CallCount(AudioCall::InReset);
  in->Close();
  EXPECT_EQ(platform::CallCount(AudioCall::InStop), stops);
  EXPECT_EQ(platform::CallCount(AudioCall::InReset), resets);
  EXPECT_EQ(platform::CallCount(AudioCall::InClose), closes);
}

TEST_F(CaptureTest, OtherMessagesGoToTheDefaultProcedure) {
  platform::TMessage m{platform::WM_USER + 7, 1, 2, 99};
  in->WndProc(m);
  EXPECT_EQ(m.Result, platform::DefWindowProc(0, platform::WM_USER + 7, 1, 2));
  EXPECT_TRUE(events.empty());
}

// ---- What the component decides where a naive reading would go wrong ----

TEST_F(CaptureTest, LateDataNotificationsNeverReachOnDataNorTheNextDevice) {
  in->SetBufferSize(100);
  in->SetMaxBuffers(3);
  in->Open();
  platform::ProcessMessages();
  Run(5);  // 40 bytes into the first buffer; the close's reset gives all three back
  in->Close();
  const int adds = platform::CallCount(AudioCall::InAddBuffer);
  in->Open();  // their notifications are handled after this open
  platform::ProcessMessages();
  EXPECT_EQ(Count("data 40"), 0);
  EXPECT_EQ(platform::CallCount(AudioCall::InAddBuffer), adds + 3);  // only the new open's buffers
  Run(100);
  EXPECT_EQ(Count("data 100"), 8);
}

TEST_F(CaptureTest, CloseFromOnDataReleasesTheLentBlockAndDoesNotQueueItAgain) {
  in->SetBufferSize(100);
  onData = [this](char*, std::int32_t) { in->Close(); };
  in->Open();
  platform::ProcessMessages();
  const int adds = platform::CallCount(AudioCall::InAddBuffer);
  Run(50);
  EXPECT_EQ(Count("data 100"), 1);
  EXPECT_FALSE(in->IsOpen());
  EXPECT_EQ(in->BufferCount(), 0);
  EXPECT_EQ(platform::CallCount(AudioCall::InAddBuffer), adds);
  // ...and a reopen from the handler gets a fresh set of buffers on the new device.
  onData = [this](char*, std::int32_t) {
    onData = nullptr;
    in->Close();
    in->Open();
  };
  in->Open();
  platform::ProcessMessages();
  Run(13);  // first buffer: close and reopen inside the handler
  platform::ProcessMessages();
  EXPECT_EQ(in->BufferCount(), 2);
  Run(25);
  EXPECT_EQ(Count("data 100"), 4);
}

TEST_F(CaptureTest, AFailedAllocationIsReportedLeaksNothingAndKeepsTheLoopGoing) {
  std::vector<std::string> reports;
  platform::SetErrorSink([&](const std::string& line) { reports.push_back(line); });
  platform::InjectFault(AudioCall::Allocate, platform::MMSYSERR_NOMEM, 1, 1);
  in->SetMaxBuffers(3);
  in->SetBufferSize(100);
  in->Open();
  platform::ProcessMessages();
  platform::SetErrorSink(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("100 bytes"), std::string::npos) << reports[0];
  EXPECT_EQ(in->BufferCount(), 1);
  EXPECT_EQ(Count("open"), 0);
  Run(30);  // the one buffer that was queued still circulates
  EXPECT_EQ(Count("data 100"), 2);
  in->Close();
  EXPECT_EQ(in->BufferCount(), 0);
}

TEST_F(CaptureTest, CountsAndSizesOutsideTheirRangesAreBroughtIntoThem) {
  struct Case {
    int maxBuffers;
    std::int32_t bufferSize;
    int slots;
    std::uint32_t bytes;
  };
  const Case cases[] = {{0, 2048, 1, 2048}, {10, 2048, 9, 2048}, {255, 64, 9, 64},
                        {2, 0, 2, 16},      {2, -5, 2, 16},      {2, 15, 2, 16}};
  for (const Case& c : cases) {
    events.clear();
    in->SetMaxBuffers(static_cast<TOVIBuffers>(c.maxBuffers));
    in->SetBufferSize(c.bufferSize);
    in->Open();
    platform::ProcessMessages();
    EXPECT_EQ(in->BufferCount(), c.slots) << c.maxBuffers;
    Run(c.bytes / 8.0);  // one buffer's worth at 8000 bytes per second
    EXPECT_EQ(Count("data " + std::to_string(c.bytes)), 1) << c.bufferSize;
    in->Close();
  }
}

TEST_F(CaptureTest, OpenOnAnOpenComponentClosesTheFirstDevice) {
  in->Open();
  platform::ProcessMessages();
  const std::int32_t first = in->DeviceID();
  ASSERT_TRUE(in->Open());
  EXPECT_NE(in->DeviceID(), first);
  EXPECT_EQ(platform::waveInStart(first), platform::MMSYSERR_INVALHANDLE);  // closed, not leaked
  platform::ProcessMessages();
  EXPECT_EQ(in->BufferCount(), 2);
  // A device that refuses to close is not replaced by a second one.
  platform::InjectFault(AudioCall::InClose, platform::MMSYSERR_ERROR, 0, 1);
  const std::int32_t second = in->DeviceID();
  EXPECT_FALSE(in->Open());
  EXPECT_EQ(in->DeviceID(), second);
  EXPECT_TRUE(in->IsOpen());
}

TEST_F(CaptureTest, ForgedOrStrayDataNotificationsAreIgnored) {
  in->SetBufferSize(100);
  in->Open();
  platform::ProcessMessages();
  platform::WAVEHDR stranger{};
  char bytes[100] = {};
  stranger.lpData = bytes;
  stranger.dwBytesRecorded = 100;
  stranger.dwFlags = platform::WHDR_DONE;
  const auto id = static_cast<platform::WPARAM>(in->DeviceID());
  const platform::LPARAM forged[] = {0, reinterpret_cast<platform::LPARAM>(&stranger), 12345,
                                     -1};
  for (platform::LPARAM l : forged) {
    platform::TMessage m{platform::MM_WIM_DATA, id, l, 0};
    in->WndProc(m);
  }
  EXPECT_EQ(Count("data 100"), 0);
  const int adds = platform::CallCount(AudioCall::InAddBuffer);
  Run(25);  // the real buffers are untouched and still circulate
  EXPECT_EQ(Count("data 100"), 2);
  EXPECT_EQ(platform::CallCount(AudioCall::InAddBuffer), adds + 2);
}

}  // namespace
