/*
 * Drives the waveIn and waveOut calls against a virtual device whose clock the tests advance by
 * hand, so byte counts come out exact. A header is prepared, queued, filled or played as the clock
 * runs, given back as done, then unprepared before the device is closed. Results are read from the
 * header itself and from the messages that Notifications collects. A header and its bytes must
 * stay in place until the device gives them back or the notified window is destroyed. At the usual
 * 8-bit mono 8000 Hz, one millisecond is 8 bytes.
 */
#include "platform/audio_service.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/diagnostics.h"
#include "support/virtual_audio_fixture.h"

using namespace platform;

namespace {

// The header calls compare this size exactly: one byte less or more is refused.
constexpr std::uint32_t kSize = sizeof(WAVEHDR);

// Derives the frame size and byte rate so that the record agrees with itself: 1 channel of 8 bits
// at 8000 Hz gives 1 byte a frame and 8000 bytes a second.
WAVEFORMATEX Pcm(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const auto align = static_cast<std::uint16_t>(channels * bits / 8);
  return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// Reuses the derived fields of Pcm and then turns the record into an extensible one. The channel
// mask stays 0, which names no speaker positions.
WAVEFORMATEXTENSIBLE Extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const GUID& sub) {
  WAVEFORMATEXTENSIBLE x{};
  x.Format = Pcm(channels, rate, bits);
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.cbSize = 22;
  x.Samples.wValidBitsPerSample = bits;
  x.SubFormat = sub;
  return x;
}

// A notification window that records what the service posts to it.
struct Notifications {
  struct Note {
    UINT msg;
    WPARAM handle;
    WAVEHDR* header;
  };
  // Declared before the window, because the window's callback appends to it and members are built
  // in this order.
  std::vector<Note> seen;
  // The callback holds this object's address, so a Notifications must not be copied or moved while
  // its window lives.
  HWND wnd = AllocateHWnd([this](TMessage& m) {
    // The six wave messages have consecutive numbers, from output open to input data, so one range
    // check keeps them and drops everything else the window receives.
    if (m.Msg >= MM_WOM_OPEN && m.Msg <= MM_WIM_DATA)
      seen.push_back({m.Msg, m.WParam, reinterpret_cast<WAVEHDR*>(m.LParam)});
  });
  // Destroying the window also makes the service abandon the devices that notify it, so their
  // handles are dead afterwards.
  ~Notifications() { DeallocateHWnd(wnd); }
  std::vector<UINT> Messages() const {
    std::vector<UINT> v;
    for (const Note& n : seen) v.push_back(n.msg);
    return v;
  }
};

// The header points into the vector beside it. A copy would still point at the first block's
// bytes, and a move would change the header's address, so a block must stay put while it is
// queued.
struct Block {
  std::vector<char> bytes;
  WAVEHDR header{};
  explicit Block(std::size_t n, char fill = 0) : bytes(n, fill) {
    // A block of 0 bytes has a null data pointer; output accepts such a header, input refuses to
    // prepare it.
    header.lpData = bytes.empty() ? nullptr : bytes.data();
    header.dwBufferLength = static_cast<std::uint32_t>(n);
  }
};

class AudioServiceTest : public VirtualAudioTest {
 protected:
  HWAVEIN OpenIn(WAVEFORMATEX f = Pcm(1, 8000, 8)) {
    HWAVEIN h = 0;
    // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
    // open the caller goes on with the handle at 0.
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    cleanup.TrackIn(h);
    return h;
  }
  HWAVEOUT OpenOut(WAVEFORMATEX f = Pcm(1, 8000, 8)) {
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    cleanup.TrackOut(h);
    return h;
  }
  Notifications notes;
};

TEST_F(AudioServiceTest, OpenAndCloseAreAnnouncedWithTheHandle) {
  const HWAVEIN in = OpenIn();
  const HWAVEOUT out = OpenOut();
  EXPECT_NE(in, out);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  // The notes are posted to the window, so they show up in seen only once messages have been
  // processed.
  ProcessMessages();
  ASSERT_EQ(notes.Messages(), (std::vector<UINT>{MM_WIM_OPEN, MM_WOM_OPEN, MM_WIM_CLOSE, MM_WOM_CLOSE}));
  EXPECT_EQ(notes.seen[0].handle, static_cast<WPARAM>(in));
  EXPECT_EQ(notes.seen[3].handle, static_cast<WPARAM>(out));
  // A closed handle is dead for good, and a new open never gets it back.
  EXPECT_EQ(waveInStart(in), MMSYSERR_INVALHANDLE);
  const HWAVEIN again = OpenIn();
  EXPECT_NE(again, in);
  waveInClose(again);
}

TEST_F(AudioServiceTest, OpenRefusesWhatItCannotServe) {
  HWAVEIN h = 0;
  const WAVEFORMATEX good = Pcm(1, 11025, 8);
  struct Case {
    const char* what;
    // Kept as a callable so that it runs inside the loop, after the handle was set back to 0, and
    // not while the table is being built.
    std::function<MMRESULT()> call;
  };
  const std::vector<Case> cases = {
      {"no handle field", [&] { return waveInOpen(nullptr, WAVE_MAPPER, &good, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"no format", [&] { return waveInOpen(&h, WAVE_MAPPER, nullptr, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"no such device", [&] { return waveInOpen(&h, 7, &good, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"not a window", [&] { return waveInOpen(&h, WAVE_MAPPER, &good, 999999, 0, CALLBACK_WINDOW); }},
      {"unknown flag", [&] { return waveOutOpen(&h, WAVE_MAPPER, &good, notes.wnd, 0, 0x30000); }},
      {"12 bits", [&] { auto f = Pcm(1, 8000, 12); return waveInOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"3 channels", [&] { auto f = Pcm(3, 8000, 8); return waveOutOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"rate 0", [&] { auto f = Pcm(1, 0, 8); return waveInOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"wrong byte rate", [&] { auto f = good; f.nAvgBytesPerSec = 1; return waveInOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"not PCM", [&] { auto f = good; f.wFormatTag = 3; return waveOutOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"64-bit float", [&] { auto x = Extensible(2, 48000, 64, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT); return waveOutOpen(&h, WAVE_MAPPER, &x.Format, notes.wnd, 0, CALLBACK_WINDOW); }},
      {"9 channels", [&] { auto x = Extensible(9, 48000, 16, KSDATAFORMAT_SUBTYPE_PCM); return waveInOpen(&h, WAVE_MAPPER, &x.Format, notes.wnd, 0, CALLBACK_WINDOW); }},
  };
  for (const Case& c : cases) {
    // Without this, a handle written by one case would still be there for the next and blame the
    // wrong one.
    h = 0;
    EXPECT_NE(c.call(), MMSYSERR_NOERROR) << c.what;
    EXPECT_EQ(h, 0) << c.what;
  }
  ProcessMessages();
  // A refused open posts nothing either, so the window never hears of a handle that the caller did
  // not get.
  EXPECT_TRUE(notes.seen.empty());
}

TEST_F(AudioServiceTest, HeaderCallsCheckHandleHeaderSizeAndState) {
  const HWAVEIN in = OpenIn();
  const HWAVEOUT out = OpenOut();
  // The input is never started, so b stays queued through the whole table, which the cases about a
  // queued header rely on.
  Block b(64), unprepared(64), empty(0);
  ASSERT_EQ(waveInPrepareHeader(in, &b.header, kSize), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInAddBuffer(in, &b.header, kSize), MMSYSERR_NOERROR);
  struct Case {
    const char* what;
    MMRESULT got;
  };
  // These calls run while the list is built, from top to bottom, so each sees the state the
  // earlier ones left. The refused prepares must really leave the header unprepared, or the later
  // add and write of it would succeed. Closing comes last because a close that went through would
  // end the handle for the calls after the table.
  const std::vector<Case> cases = {
      {"unknown handle", waveInAddBuffer(12345, &unprepared.header, kSize)},
      {"output handle on input call", waveInPrepareHeader(out, &unprepared.header, kSize)},
      {"input handle on output call", waveOutWrite(in, &unprepared.header, kSize)},
      {"null header", waveInPrepareHeader(in, nullptr, kSize)},
      {"size one short", waveInPrepareHeader(in, &unprepared.header, kSize - 1)},
      {"size one long", waveInPrepareHeader(in, &unprepared.header, kSize + 1)},
      {"null header on write", waveOutWrite(out, nullptr, kSize)},
      {"add unprepared", waveInAddBuffer(in, &unprepared.header, kSize)},
      {"write unprepared", waveOutWrite(out, &unprepared.header, kSize)},
      {"add twice", waveInAddBuffer(in, &b.header, kSize)},
      {"unprepare while queued", waveInUnprepareHeader(in, &b.header, kSize)},
      {"input buffer of 0 bytes", waveInPrepareHeader(in, &empty.header, kSize)},
      {"close while queued", waveInClose(in)},
  };
  for (const Case& c : cases) EXPECT_NE(c.got, MMSYSERR_NOERROR) << c.what;
  // The table accepts any error; here the exact code matters, since it tells the caller that the
  // header is still queued and a reset will free it.
  EXPECT_EQ(waveInUnprepareHeader(in, &b.header, kSize), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInUnprepareHeader(in, &b.header, kSize), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(AudioServiceTest, CaptureFillsHeadersInOrderWithTheDevicesBytes) {
  const std::vector<char> input = UseInputPattern(4000);
  const HWAVEIN in = OpenIn();
  std::array<Block, 3> blocks{Block(1000), Block(1000), Block(1000)};
  // All three are queued before the start, so the device can pass from one to the next without a
  // gap.
  for (Block& b : blocks) {
    ASSERT_EQ(waveInPrepareHeader(in, &b.header, kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &b.header, kSize), MMSYSERR_NOERROR);
  }
  Run(1000);  // not started: nothing recorded
  ASSERT_EQ(notes.Messages(), std::vector<UINT>{MM_WIM_OPEN});
  ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
  Run(250);  // 2000 bytes at 8000 per second
  ASSERT_EQ(notes.Messages(), (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_DATA}));
  EXPECT_EQ(notes.seen[1].header, &blocks[0].header);
  EXPECT_EQ(notes.seen[2].header, &blocks[1].header);
  for (int i = 0; i < 2; ++i) {
    const WAVEHDR& h = blocks[static_cast<std::size_t>(i)].header;
    EXPECT_EQ(h.dwBytesRecorded, 1000u);
    // Masking both flags and comparing with one checks two things: done is set and queued is
    // cleared.
    EXPECT_EQ(h.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    // Block i must hold the input from byte 1000 * i. The first starts at byte 0, so the second
    // that passed before the start used up no input.
    EXPECT_EQ(0, std::memcmp(h.lpData, input.data() + 1000 * i, 1000));
  }
  Run(50);  // 400 bytes into the third buffer, then a stop gives it back partly filled
  ASSERT_EQ(waveInStop(in), MMSYSERR_NOERROR);
  // The stop itself advances no clock, so its note has to be fetched here.
  ProcessMessages();
  ASSERT_EQ(notes.seen.size(), 4u);
  EXPECT_EQ(notes.seen[3].header, &blocks[2].header);
  EXPECT_EQ(blocks[2].header.dwBytesRecorded, 400u);
  EXPECT_EQ(0, std::memcmp(blocks[2].bytes.data(), input.data() + 2000, 400));
  waveInReset(in);
  waveInClose(in);
}

TEST_F(AudioServiceTest, ResetGivesBackEveryHeaderBeforeItReturnsAndTheDeviceLetsThemBe) {
  const HWAVEIN in = OpenIn();
  // The fill gives the buffers known contents, apart from what the device records into them.
  std::array<Block, 3> blocks{Block(800, 'x'), Block(800, 'x'), Block(800, 'x')};
  for (Block& b : blocks) {
    waveInPrepareHeader(in, &b.header, kSize);
    waveInAddBuffer(in, &b.header, kSize);
  }
  waveInStart(in);
  Run(50);  // 400 bytes into the first
  ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  // Checked before any message is processed: the flags are already final when the reset returns,
  // and the notes only follow.
  for (Block& b : blocks) EXPECT_EQ(b.header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
  EXPECT_EQ(blocks[0].header.dwBytesRecorded, 400u);
  EXPECT_EQ(blocks[1].header.dwBytesRecorded, 0u);
  // Taken after the reset. The next run is long enough for 8000 bytes, more than the three blocks
  // hold together, so a device still writing would alter this one.
  const std::vector<char> before = blocks[1].bytes;
  Run(1000);
  EXPECT_EQ(blocks[1].bytes, before);
  ASSERT_EQ(notes.Messages(), (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_DATA, MM_WIM_DATA}));
  // Headers that recorded nothing are announced too, in the order they were queued.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(notes.seen[i + 1].header, &blocks[i].header);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(AudioServiceTest, PlaybackComesBackDoneOnlyOnceItsBytesHaveBeenPlayedAndInOrder) {
  const std::string outPath = UseOutputFile();
  const HWAVEOUT out = OpenOut();
  Block a(800, 'a'), zero(0), b(400, 'b');
  // Output has no start call: the written headers play as soon as the clock runs. The empty block
  // stands between the others to show that it waits its turn.
  for (Block* blk : {&a, &zero, &b}) {
    ASSERT_EQ(waveOutPrepareHeader(out, &blk->header, kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &blk->header, kSize), MMSYSERR_NOERROR);
  }
  Run(99);  // 792 of a's 800 bytes
  EXPECT_EQ(notes.Messages(), std::vector<UINT>{MM_WOM_OPEN});
  Run(1);
  // The empty header ends at the same byte as a, number 800, so both come back in this one
  // millisecond, a first.
  ASSERT_EQ(notes.Messages(), (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE}));
  EXPECT_EQ(notes.seen[1].header, &a.header);
  EXPECT_EQ(notes.seen[2].header, &zero.header);
  // b ends at byte 1200, and the 400 bytes after a take 50 ms.
  Run(50);
  ASSERT_EQ(notes.seen.size(), 4u);
  EXPECT_EQ(notes.seen[3].header, &b.header);
  std::vector<char> played(800, 'a');
  played.insert(played.end(), 400, 'b');
  // Comparing the whole file also shows that nothing was put between the blocks, not even for the
  // empty one.
  EXPECT_EQ(ReadFile(outPath), played);
  for (Block* blk : {&a, &zero, &b}) EXPECT_EQ(waveOutUnprepareHeader(out, &blk->header, kSize), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(AudioServiceTest, OutputResetGivesBackWhatWasNotPlayed) {
  const HWAVEOUT out = OpenOut();
  Block a(800), b(800);
  for (Block* blk : {&a, &b}) {
    waveOutPrepareHeader(out, &blk->header, kSize);
    waveOutWrite(out, &blk->header, kSize);
  }
  // 160 of a's 800 bytes, so a is partly played and b untouched when the close is tried.
  Run(20);
  // The refused close leaves the handle working; the reset and the second close below still use
  // it.
  EXPECT_EQ(waveOutClose(out), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  for (Block* blk : {&a, &b}) EXPECT_EQ(blk->header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
  ProcessMessages();
  EXPECT_EQ(notes.Messages(), (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE}));
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

// The service keeps where each header ends in its own 64-bit count, not in
// the header: dwUser and reserved stay the caller's, and after a reset the
// next headers still come back exactly when their last byte has played.
TEST_F(AudioServiceTest, PlaybackKeepsItsPositionsToItselfAcrossAReset) {
  const HWAVEOUT out = OpenOut();
  constexpr std::uintptr_t kMine = 0x5EEDF00Du;
  Block a(800), b(800), c(400), d(400);
  for (Block* blk : {&a, &b, &c, &d}) {
    // Set before the prepare, so that a write to these fields by any later call on the header
    // would be noticed.
    blk->header.dwUser = kMine;
    blk->header.reserved = kMine;
    ASSERT_EQ(waveOutPrepareHeader(out, &blk->header, kSize), MMSYSERR_NOERROR);
  }
  for (Block* blk : {&a, &b}) ASSERT_EQ(waveOutWrite(out, &blk->header, kSize), MMSYSERR_NOERROR);
  Run(130);  // a and 240 bytes of b
  ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  // Time passes with nothing queued. If it counted as played, its 160 bytes would bring c back
  // early.
  Run(20);
  for (Block* blk : {&c, &d}) ASSERT_EQ(waveOutWrite(out, &blk->header, kSize), MMSYSERR_NOERROR);
  // 360 of c's 400 bytes. The 560 bytes of b that the reset dropped must not count either, or c
  // would be due only after 960 bytes, at 120 ms.
  Run(45);
  EXPECT_EQ(c.header.dwFlags & WHDR_DONE, 0u);
  // Reaches byte 400, the end of c, while d has not begun; the 50 ms after that play d to its end.
  Run(5);
  EXPECT_EQ(c.header.dwFlags & WHDR_DONE, WHDR_DONE);
  EXPECT_EQ(d.header.dwFlags & WHDR_DONE, 0u);
  Run(50);
  ASSERT_EQ(notes.Messages(), (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE, MM_WOM_DONE, MM_WOM_DONE}));
  EXPECT_EQ(notes.seen[3].header, &c.header);
  EXPECT_EQ(notes.seen[4].header, &d.header);
  for (Block* blk : {&a, &b, &c, &d}) {
    EXPECT_EQ(blk->header.dwUser, kMine);
    EXPECT_EQ(blk->header.reserved, kMine);
    EXPECT_EQ(waveOutUnprepareHeader(out, &blk->header, kSize), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(AudioServiceTest, ADeadDeviceGivesBackItsHeadersAndRefusesFurtherWork) {
  std::vector<std::string> reports;
  SetErrorSink([&](const std::string& line) { reports.push_back(line); });
  const HWAVEIN in = OpenIn();
  Block a(800), b(800);
  for (Block* blk : {&a, &b}) {
    waveInPrepareHeader(in, &blk->header, kSize);
    waveInAddBuffer(in, &blk->header, kSize);
  }
  waveInStart(in);
  Run(25);  // 200 bytes
  audio::virtual_clock::FailOpenStreams("server went away");
  // A second failure of the same stream must change nothing: the checks below want one report and
  // one note for each header.
  audio::virtual_clock::FailOpenStreams("server went away");
  // The sink refers to the local vector, so it has to be taken out before the test can end.
  SetErrorSink(nullptr);
  ProcessMessages();
  EXPECT_EQ(notes.Messages(), (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_DATA}));
  // What was recorded before the failure is kept: 25 ms at 8 bytes each.
  EXPECT_EQ(a.header.dwBytesRecorded, 200u);
  std::string why;
  EXPECT_TRUE(AudioDeviceFailed(in, &why));
  EXPECT_EQ(why, "server went away");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("server went away"), std::string::npos);
  // After a failure new work is refused, but stop, unprepare and close still succeed, so a caller
  // can clean up in the usual way.
  EXPECT_NE(waveInAddBuffer(in, &a.header, kSize), MMSYSERR_NOERROR);
  EXPECT_NE(waveInStart(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInStop(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInUnprepareHeader(in, &a.header, kSize), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(AudioServiceTest, DestroyingTheWindowAbandonsEveryDeviceThatNotifiesIt) {
  // Held by pointer so that the window can be destroyed in the middle of the test.
  auto doomed = std::make_unique<Notifications>();
  HWAVEIN in = 0;
  HWAVEOUT out = 0;
  const WAVEFORMATEX f = Pcm(1, 8000, 8);
  ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, doomed->wnd, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, doomed->wnd, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  const HWAVEIN other = OpenIn();  // notifies another window: left alone
  Block survivor(800);
  auto abandoned = std::make_unique<std::vector<Block>>();
  // Room for both blocks up front: growing at the second emplace_back would move the first one
  // while the device holds its header's address.
  abandoned->reserve(2);
  for (auto [h, blk] : {std::pair{in, &abandoned->emplace_back(800)}, std::pair{other, &survivor}}) {
    waveInPrepareHeader(h, &blk->header, kSize);
    waveInAddBuffer(h, &blk->header, kSize);
    waveInStart(h);
  }
  Block& played = abandoned->emplace_back(800, 'p');
  waveOutPrepareHeader(out, &played.header, kSize);
  waveOutWrite(out, &played.header, kSize);
  // 200 of 800 bytes, so all three devices are in the middle of a block when the window goes.
  Run(25);

  // Neither reset nor closed: the window's destruction alone lets go.
  doomed.reset();
  abandoned.reset();  // the abandoned headers are the caller's to free at once

  Run(200);  // no device may touch the freed headers
  // Reaches the streams that are still open. An abandoned device left among them would now try to
  // give back a header whose memory is gone.
  audio::virtual_clock::FailOpenStreams("gone");
  EXPECT_EQ(waveInClose(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_INVALHANDLE);
  EXPECT_TRUE(AudioDeviceFailed(other));
  // No reset is needed: the 800 bytes were full 100 ms after the start, so this header came back
  // during the long run.
  EXPECT_EQ(waveInUnprepareHeader(other, &survivor.header, kSize), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(other), MMSYSERR_NOERROR);
}

TEST_F(AudioServiceTest, InjectedFaultsRefuseTheCallAndCountIt) {
  // With these counts the first open passes, the second fails with the given code, and the third
  // passes again.
  InjectFault(AudioCall::InOpen, MMSYSERR_NOMEM, 1, 1);
  HWAVEIN first = OpenIn();
  HWAVEIN h = 0;
  const WAVEFORMATEX f = Pcm(1, 8000, 8);
  EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW), MMSYSERR_NOMEM);
  HWAVEIN third = OpenIn();
  // The refused call is counted like the two that went through.
  EXPECT_EQ(CallCount(AudioCall::InOpen), 3);
  waveInClose(first);
  waveInClose(third);
}

TEST(VirtualDeviceSignal, TheBuiltInInputLooksLikeSoundNotSilence) {
  // This test does without the fixture, so it picks the virtual backend and its built-in input
  // itself, ahead of the open.
  setenv("ORVANTA_AUDIO", "virtual", 1);
  unsetenv("ORVANTA_VIRTUAL_INPUT");
  audio::ResetBackendChoice();
  audio::virtual_clock::UseManualClock(true);
  Notifications notes;
  HWAVEIN in = 0;
  const WAVEFORMATEX f = Pcm(1, 11025, 8);
  ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &f, notes.wnd, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  Block b(2048);
  // Declared after the block, so it closes the device before the block goes.
  test_support::AudioCleanup cleanup;
  cleanup.TrackIn(in);
  waveInPrepareHeader(in, &b.header, kSize);
  waveInAddBuffer(in, &b.header, kSize);
  waveInStart(in);
  // 200 ms at 11025 bytes a second make 2205 bytes, enough to fill the 2048 of the block.
  audio::virtual_clock::Advance(std::chrono::milliseconds(200));
  ASSERT_EQ(b.header.dwBytesRecorded, 2048u);
  // The extremes start at the opposite ends of the range, so the first sample replaces both.
  int low = 255, high = 0, crossings = 0;
  for (std::size_t i = 0; i < 2048; ++i) {
    // Plain char may be signed, which would turn samples from 128 up into negative numbers.
    const int s = static_cast<unsigned char>(b.bytes[i]);
    low = std::min(low, s);
    high = std::max(high, s);
    // Counts each step from one side of 128, the midpoint of unsigned 8-bit sound, to the other.
    if (i > 0 && (static_cast<unsigned char>(b.bytes[i - 1]) < 128) != (s < 128)) ++crossings;
  }
  EXPECT_GT(high - low, 100);
  // A tone crosses twice a cycle and the block lasts about 0.186 s, so more than 50 crossings mean
  // more than about 135 Hz.
  EXPECT_GT(crossings, 50);  // a tone of some hundred hertz, not a square or a ramp
  waveInReset(in);
  waveInClose(in);
  // No message was processed in this test; the waiting ones are dropped so that none outlives the
  // window they were posted to.
  DiscardMessages();
}

}  // namespace
