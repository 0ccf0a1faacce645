// Each service call that the capture component makes, refused in turn: what
// the flags say, what circulates, which events fire, and what Close releases.
#include <gtest/gtest.h>

#include "capture_fixture.h"

using namespace orvanta;
using platform::AudioCall;

namespace {

struct FaultCase {
  const char* name;
  AudioCall call;
  int skip;  // successful calls before the refused one
  bool opened, isOpen, isStarted;
  int buffers;
  bool onOpen;
  int filled;  // buffers delivered in 100 ms (800 bytes, buffers of 100)
  bool openAfterClose, startedAfterClose;
  int buffersAfterClose;
};

const FaultCase kCases[] = {
    // name             call                   skip opened open  start  buf onOpen filled  open'  start' buf'
    {"open refused", AudioCall::InOpen, 0, false, false, false, 0, false, 0, false, false, 0},
    {"start refused", AudioCall::InStart, 0, false, true, false, 3, true, 0, false, false, 0},
    {"first prepare", AudioCall::InPrepare, 0, true, true, true, 0, true, 0, false, false, 0},
    // A single buffer loses nothing: what arrives while it is away being
    // delivered waits in the device's buffer.
    {"second prepare", AudioCall::InPrepare, 1, true, true, true, 1, true, 8, false, false, 0},
    {"first add", AudioCall::InAddBuffer, 0, true, true, true, 1, true, 0, false, false, 0},
    {"third add", AudioCall::InAddBuffer, 2, true, true, true, 3, true, 8, false, false, 0},
    {"first re-add", AudioCall::InAddBuffer, 3, true, true, true, 3, true, 8, false, false, 0},
    {"stop refused", AudioCall::InStop, 0, true, true, true, 3, true, 8, false, false, 0},
    {"reset refused", AudioCall::InReset, 0, true, true, true, 3, true, 8, true, false, 3},
    {"unprepare refused", AudioCall::InUnprepare, 0, true, true, true, 3, true, 8, false, false, 0},
    {"close refused", AudioCall::InClose, 0, true, true, true, 3, true, 8, true, false, 0},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CaptureFaultTest : public CaptureTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CaptureFaultTest, FlagsBuffersAndEventsFollowWhatTheServiceAnswered) {
  const FaultCase& c = GetParam();
  in->SetMaxBuffers(3);
  in->SetBufferSize(100);
  platform::InjectFault(c.call, platform::MMSYSERR_ERROR, c.skip, 1);

  EXPECT_EQ(in->Open(), c.opened);
  platform::ProcessMessages();
  EXPECT_EQ(in->IsOpen(), c.isOpen);
  EXPECT_EQ(in->IsStarted(), c.isStarted);
  EXPECT_EQ(in->BufferCount(), c.buffers);
  EXPECT_EQ(Count("open"), c.onOpen ? 1 : 0);
  Run(100);
  EXPECT_EQ(Count("data 100"), c.filled);

  in->Close();
  platform::ProcessMessages();
  EXPECT_EQ(in->IsOpen(), c.openAfterClose);
  EXPECT_EQ(in->IsStarted(), c.startedAfterClose);
  EXPECT_EQ(in->BufferCount(), c.buffersAfterClose);
  EXPECT_EQ(Count("close"), c.isOpen && !c.openAfterClose ? 1 : 0);

  // Once the service relents, the next Close finishes the job.
  platform::ClearFaults();
  in->Close();
  EXPECT_FALSE(in->IsOpen());
  EXPECT_FALSE(in->IsStarted());
  EXPECT_EQ(in->BufferCount(), 0);
  Run(100);
  EXPECT_EQ(Count("data 100"), c.filled);  // nothing after the close
}

INSTANTIATE_TEST_SUITE_P(EachServiceCall, CaptureFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
