/*
 * Turns fuzzer bytes into operations on capture and playback components and aborts when a rule
 * they must keep is broken. Step picks a slot and an operation, then CheckState compares what the
 * components report with the number of live blocks. Handlers installed by Watch test an event
 * against the slot's own records and then call React, which runs further operations from inside
 * that event. Pump remembers the notifications it dispatches, and Forge, Replay and ReleaseBuffer
 * draw on them later. Faults, queued messages and the virtual clock belong to the process, so the
 * constructor clears leftovers and the destructor checks that nothing remains.
 */
#include "component_world.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "played_order.h"
#include "platform/audio_backend.h"
#include "platform/audio_devices/virtual_device.h"
#include "platform/audio_faults.h"
#include "platform/audio_service.h"
#include "platform/diagnostics.h"

namespace fuzz {
namespace {

using orvanta::TOrvantaIn;
using orvanta::TOrvantaOut;
using namespace platform;

std::string TempDir() {
  const char* shm = "/dev/shm";
  return access(shm, W_OK) == 0 ? shm : "/tmp";
}

// Bytes from a small generator: a repeat or a jump in what the components
// deliver shows, as the same run of bytes hardly occurs twice.
std::string Noise(std::size_t n, std::uint32_t& state) {
  std::string s(n, '\0');
  for (char& c : s) {
    // A xorshift step: a state of zero would stay zero and give only zero bytes, so callers start
    // from a nonzero value. The state is updated in place, which lets a caller continue the
    // sequence or drop it.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  return s;
}

// The virtual input of every capture device: made once per process, longer
// than any device can read within one input's clock budget.
const std::string& Input() {
  static const std::string* input = [] {
    std::uint32_t state = 0x2545F491;
    auto* s = new std::string(Noise(4u << 20, state));
    // The process id keeps fuzzing processes that run side by side from sharing one file.
    const std::string path = TempDir() + "/orvanta-fuzz-input-" + std::to_string(getpid()) + ".raw";
    std::ofstream(path, std::ios::binary).write(s->data(), static_cast<std::streamsize>(s->size()));
    setenv("ORVANTA_VIRTUAL_INPUT", path.c_str(), 1);
    // atexit takes a plain function, so the lambda cannot capture the path and reads it back from
    // the environment.
    std::atexit([] {
      if (const char* p = std::getenv("ORVANTA_VIRTUAL_INPUT")) std::remove(p);
    });
    return s;
  }();
  return *input;
}

// The static initialiser runs once per process, so later inputs reuse the same input file and
// manual clock.
void SetUpOnce() {
  static const bool done = [] {
    setenv("ORVANTA_AUDIO", "virtual", 1);
    Input();
    audio::ResetBackendChoice();
    audio::virtual_clock::UseManualClock(true);
    SetErrorSink([](const std::string&) {});  // reports are expected here
    return true;
  }();
  (void)done;
}

// The position in this table is the bit number in InjectFaults' 16-bit mask, so the table must not
// outgrow 16 entries.
constexpr AudioCall kCalls[] = {
    AudioCall::InOpen,  AudioCall::InStart,   AudioCall::InStop,     AudioCall::InReset,     AudioCall::InClose,
    AudioCall::InPrepare, AudioCall::InUnprepare, AudioCall::InAddBuffer, AudioCall::OutOpen,  AudioCall::OutWrite,
    AudioCall::OutReset, AudioCall::OutClose, AudioCall::OutPrepare, AudioCall::OutUnprepare, AudioCall::Allocate,
};
constexpr MMRESULT kResults[] = {MMSYSERR_ERROR, MMSYSERR_INVALHANDLE, MMSYSERR_NOMEM, MMSYSERR_NODRIVER,
                                 WAVERR_STILLPLAYING, WAVERR_UNPREPARED, MMSYSERR_INVALPARAM};
constexpr UINT kMessages[] = {MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_CLOSE, MM_WIM_OVERRUN, MM_WOM_OPEN,
                              MM_WOM_DONE, MM_WOM_CLOSE, MM_WOM_UNDERRUN, WM_USER};

template <typename T, std::size_t N>
T Pick(FuzzedDataProvider& d, const T (&table)[N]) {
  return table[d.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// The range test relies on the open, close, done and data codes being consecutive, as they are in
// the Windows multimedia API; the two loss codes are tested separately.
bool IsNotification(UINT m) {
  return (m >= MM_WOM_OPEN && m <= MM_WIM_DATA) || m == MM_WIM_OVERRUN || m == MM_WOM_UNDERRUN;
}
bool IsLoss(UINT m) { return m == MM_WIM_OVERRUN || m == MM_WOM_UNDERRUN; }

}  // namespace

// Aborting makes libFuzzer keep the input as a crash; the flush gets the reason out first.
void Broken(const std::string& why) {
  std::fprintf(stderr, "invariant broken: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

World::World(FuzzedDataProvider& data) : data_(data) {
  SetUpOnce();
  ClearFaults();
  DiscardMessages();
  if (LiveBlockCount() != 0) Broken("blocks left from an earlier input");
  // While a storm blows, every service call and allocation may be refused,
  // as the data says.
  SetFaultOracle([this](AudioCall) -> MMRESULT {
    // Outside a storm no byte is consumed, so service calls do not shift the data that later
    // operations read. Once the data runs out, nothing more is refused here.
    if (!storm_ || data_.remaining_bytes() == 0) return MMSYSERR_NOERROR;
    const auto b = data_.ConsumeIntegral<std::uint8_t>();
    // 56 of 256 byte values refuse the call, about 22%. As 56 is 8 times the 7 results, each
    // result is equally likely: 55 gives 55 % 7 = 6, the last entry.
    return b < 56 ? kResults[b % std::size(kResults)] : MMSYSERR_NOERROR;
  });
  for (int k = 0; k < kSlots; ++k)
    out_[k].file = TempDir() + "/orvanta-fuzz-out-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".raw";
}

// Refusals are switched off first, so that a leak found below cannot be blamed on an injected
// failure during teardown. No handler is on the stack here, so Destroy skips only empty slots.
World::~World() {
  storm_ = false;
  ClearFaults();
  for (int k = 0; k < 2 * kSlots; ++k) Destroy(k);
  ProcessMessages();
  // Moving the clock with all slots empty gives a device left running the chance to post
  // something; a handler reached that way finds its slot empty and aborts.
  audio::virtual_clock::Advance(std::chrono::milliseconds(500));
  ProcessMessages();  // nothing may fire: every component is gone
  if (LiveBlockCount() != 0) Broken(std::to_string(LiveBlockCount()) + " blocks leaked");
  // Every device a component opened is closed or abandoned.
  for (std::int32_t h : inHandles_)
    if (waveInClose(h) != MMSYSERR_INVALHANDLE) Broken("an input device outlived its component");
  // Closing a recorded handle again must fail as invalid; another answer means the device was
  // still known to the service.
  for (std::int32_t h : outHandles_)
    if (waveOutClose(h) != MMSYSERR_INVALHANDLE) Broken("an output device outlived its component");
  DiscardMessages();
  // The oracle captures this World, so it has to be removed before the object is gone.
  SetFaultOracle(nullptr);
}

bool World::Alive(int k) const { return k < kSlots ? in_[k].c != nullptr : out_[k - kSlots].c != nullptr; }
int World::Running(int k) const { return k < kSlots ? in_[k].running : out_[k - kSlots].running; }
// Dereferences the component, so callers check Alive first.
std::int32_t World::DeviceOf(int k) const {
  return k < kSlots ? in_[k].c->DeviceID() : out_[k - kSlots].c->DeviceID();
}

// The slot is drawn before the operation, even for operations that ignore it. Playing and
// advancing the clock have two case numbers each and so come up twice as often.
void World::Step() {
  const int k = data_.ConsumeIntegralInRange(0, 2 * kSlots - 1);
  switch (data_.ConsumeIntegralInRange(0, 17)) {
    case 16: storm_ = !storm_; break;
    case 17: InjectFaults(); break;
    case 0: Create(k); break;
    case 1: Destroy(k); break;
    case 2: Open(k); break;
    case 3: Close(k); break;
    case 4: SetProperty(k); break;
    case 5: case 6: Play(k); break;
    case 7: case 8: Advance(); break;
    case 9: Pump(SIZE_MAX); break;
    case 10: Pump(data_.ConsumeIntegralInRange<std::size_t>(1, 4)); break;
    case 11: InjectFault(); break;
    case 12: Forge(k); break;
    case 13: Replay(); break;
    case 14: Interfere(k); break;
    case 15: ReleaseBuffer(k); break;
  }
  CheckState();
}

// Must run after Create has raised the instance number. The handlers copy that number and look the
// slot up afresh when they fire, so an event from a destroyed component is caught even if a new
// one has taken its slot.
void World::Watch(int k) {
  if (k < kSlots) {
    InSlot& s = in_[k];
    const int instance = s.instance;
    auto check = [this, k, instance] {
      if (in_[k].c == nullptr || in_[k].instance != instance) Broken("capture event after destruction");
    };
    s.c->SetOnOpen([this, k, check](orvanta::TObject*) { check(); React(k); });
    s.c->SetOnClose([this, k, check](orvanta::TObject*) { check(); React(k); });
    s.c->SetOnData([this, k, check](orvanta::TObject* sender, char* bytes, std::int32_t size) {
      check();
      InSlot& s = in_[k];
      if (sender != s.c) Broken("OnData with another sender");
      if (s.silent) Broken("OnData after Close");
      if (!bytes || size <= 0) Broken("OnData with no bytes");
      if (s.c->DeviceID() != s.device) {  // a new device reads its input from the start
        s.device = s.c->DeviceID();
        s.cursor = 0;
      }
      const std::size_t at = FindFrom(Input(), s.cursor, bytes, static_cast<std::size_t>(size));
      if (at == std::string::npos) Broken("captured bytes are not the input in order");
      // Skipped input is accepted, repeated or reordered input is not. After 100 bytes found at 0
      // the cursor is 100; a block found at 300 passes and moves it past that block, while one
      // that occurs only before 100 aborts.
      s.cursor = at + static_cast<std::size_t>(size);
      React(k);
    });
  } else {
    OutSlot& s = out_[k - kSlots];
    const int instance = s.instance;
    auto fired = [this, k, instance](orvanta::TObject*) {
      const OutSlot& s = out_[k - kSlots];
      if (s.c == nullptr || s.instance != instance) Broken("playback event after destruction");
      React(k);
    };
    s.c->SetOnOpen(fired);
    s.c->SetOnDone(fired);
    s.c->SetOnClose(fired);
  }
}

// The raised count makes Destroy refuse this component while its handler is on the stack. The
// reference stays valid throughout because slots live as long as the World. With the data used up,
// both draws return their minimum, so the handler closes its own component.
void World::React(int k) {
  int& running = k < kSlots ? in_[k].running : out_[k - kSlots].running;
  ++running;
  const int other = data_.ConsumeIntegralInRange(0, 2 * kSlots - 1);
  switch (data_.ConsumeIntegralInRange(0, 15)) {
    case 0: Close(k); break;
    case 1: Close(other); break;
    case 2: Open(other); break;
    case 3: Open(k); break;
    case 4:
      if (other != k) Destroy(other);
      break;
    case 5:
      // Handlers run by this pump may pump again; the limit of two nested levels keeps the stack
      // bounded.
      if (nesting_ < 2) {
        ++nesting_;
        ProcessMessages();
        --nesting_;
      }
      break;
    case 6: Play(other); break;
    case 7: Create(other); break;
    case 8: SetProperty(other); break;
    default: break;  // most handlers only look
  }
  --running;
}

void World::Create(int k) {
  if (Alive(k)) return;
  if (k < kSlots) {
    InSlot& s = in_[k];
    ++s.instance;
    s.c = new TOrvantaIn(nullptr);
    s.silent = true;
  } else {
    OutSlot& s = out_[k - kSlots];
    ++s.instance;
    // Starts the component with no file from an earlier one, so that CheckPlayed compares only
    // what its own devices wrote.
    std::remove(s.file.c_str());
    s.blocks.clear();
    s.c = new TOrvantaOut(nullptr);
  }
  Watch(k);
}

void World::Destroy(int k) {
  if (!Alive(k) || Running(k) > 0) return;  // a component never destroys itself from its own event
  if (k < kSlots) {
    TOrvantaIn* c = in_[k].c;
    // The slot is emptied before the delete, so an event fired from within the destructor is
    // reported as coming after destruction.
    in_[k].c = nullptr;
    delete c;
  } else {
    OutSlot& s = out_[k - kSlots];
    TOrvantaOut* c = s.c;
    s.c = nullptr;
    delete c;
    CheckPlayed(s);  // its device is closed or abandoned: the file is complete
  }
}

// A file that was never created reads as empty. Both the file and the block list are cleared,
// ready for the slot's next component.
void World::CheckPlayed(OutSlot& s) {
  std::ifstream f(s.file, std::ios::binary);
  const std::string played{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  f.close();
  std::remove(s.file.c_str());
  if (!PlayedInOrder(played, s.blocks)) Broken("played bytes are not the Play blocks in order, each once");
  s.blocks.clear();
}

void World::Open(int k) {
  if (!Alive(k)) return;
  if (k < kSlots) {
    InSlot& s = in_[k];
    // Cleared before the call, so data delivered from then on is not mistaken for data after
    // Close.
    s.silent = false;
    s.c->Open();
    if (s.c->IsOpen()) inHandles_.insert(s.c->DeviceID());
  } else {
    OutSlot& s = out_[k - kSlots];
    // The variable is shared by both playback slots, so it is set again before every Open to point
    // the device at this slot's file.
    setenv("ORVANTA_VIRTUAL_OUTPUT", s.file.c_str(), 1);
    s.c->Open();
    if (s.c->IsOpen()) outHandles_.insert(s.c->DeviceID());
  }
}

void World::Close(int k) {
  if (!Alive(k)) return;
  if (k < kSlots) {
    in_[k].c->Close();
    // Only a close that took effect silences the slot; a component that still reports itself open
    // may go on delivering.
    if (!in_[k].c->IsOpen()) in_[k].silent = true;
  } else {
    out_[k - kSlots].c->Close();
  }
}

// The tables mix usual values with zero, negative and oversized ones. Nothing is asserted about
// the setters themselves; CheckState judges the result.
void World::SetProperty(int k) {
  static constexpr std::int32_t kChannels[] = {1, 2, 0, 3, -1};
  static constexpr std::int32_t kRates[] = {8000, 11025, 44100, 0, -8000, 1000000};
  static constexpr std::int32_t kBits[] = {8, 16, 0, 12, -8};
  static constexpr std::int32_t kSizes[] = {16, 17, 100, 2048, 65536, 15, 1, 0, -1};
  static constexpr std::uint8_t kCounts[] = {1, 2, 3, 9, 0, 10, 255};
  static constexpr orvanta::TOVDev kDevices[] = {orvanta::wvMapper, orvanta::wvDevice0, orvanta::wvDevice1,
                                                 static_cast<orvanta::TOVDev>(200)};
  if (!Alive(k)) return;
  const int which = data_.ConsumeIntegralInRange(0, 5);
  if (k < kSlots) {
    TOrvantaIn& c = *in_[k].c;
    switch (which) {
      case 0: c.SetChannels(Pick(data_, kChannels)); break;
      case 1: c.SetSamples(Pick(data_, kRates)); break;
      case 2: c.SetSampleBits(Pick(data_, kBits)); break;
      case 3: c.SetBufferSize(Pick(data_, kSizes)); break;
      case 4: c.SetMaxBuffers(Pick(data_, kCounts)); break;
      default: c.SetDevice(Pick(data_, kDevices)); break;
    }
  } else {
    TOrvantaOut& c = *out_[k - kSlots].c;
    // Playback has four properties here against six for capture, so channels and rate take two
    // case numbers each to fill the same range.
    switch (which) {
      case 0: case 3: c.SetChannels(Pick(data_, kChannels)); break;
      case 1: case 4: c.SetSamples(Pick(data_, kRates)); break;
      case 2: c.SetSampleBits(Pick(data_, kBits)); break;
      default: c.SetDevice(Pick(data_, kDevices)); break;
    }
  }
}

void World::Play(int k) {
  // A capture slot is mapped to the playback slot with the same index, so the draw is not wasted:
  // 1 becomes 3.
  if (k < kSlots) k += kSlots;
  OutSlot& s = out_[k - kSlots];
  if (!s.c) return;
  static constexpr std::int32_t kLengths[] = {0, 1, 7, 80, 800, 2048, -1};
  std::int32_t size = Pick(data_, kLengths);
  if (data_.ConsumeBool()) size = data_.ConsumeIntegralInRange<std::int32_t>(1, 4096);
  // The generator runs on a copy, and the new state is stored only if Play accepts the block. A
  // refused block's bytes are therefore produced again next time, and accepted blocks form one
  // continuous sequence.
  std::uint32_t next = s.content;
  std::string block = Noise(size > 0 ? static_cast<std::size_t>(size) : 0, next);
  if (s.c->Play(size < 0 ? nullptr : block.data(), size)) {
    s.content = next;
    s.blocks.push_back(block);
  }
  // The list already holds its own copy. If the component kept the pointer instead of the bytes,
  // the played file would contain this filler and CheckPlayed would fail.
  block.assign(block.size(), '\xEE');  // the caller's block is free again
}

void World::Advance() {
  const long long ms = data_.ConsumeIntegralInRange(1, 120);
  // A step that would pass the budget is dropped whole, not shortened: at 3950 ms, a step of 60
  // leaves the clock at 3950.
  if (clockMs_ + ms > kClockBudgetMs) return;
  clockMs_ += ms;
  // In ticks of 5 ms like the real clock's, handling what each posted.
  for (long long left = ms * 1000; left > 0; left -= 5000) {
    // Counted in microseconds: 12 ms is advanced as 5000, 5000 and 2000. Whether to pump is drawn
    // for each tick, so notifications can also pile up across several.
    audio::virtual_clock::Advance(std::chrono::microseconds(std::min(left, 5000LL)));
    if (data_.ConsumeBool()) Pump(SIZE_MAX);
  }
}

// A small limit leaves messages queued, so later operations run while older notifications are
// still waiting. The last 32 notifications are kept, the oldest dropped first, and each is stored
// before its handlers run.
void World::Pump(std::size_t most) {
  MSG m;
  for (std::size_t n = 0; n < most && PeekMessage(m, true); ++n) {
    if (IsNotification(m.message)) {
      if (seen_.size() >= 32) seen_.erase(seen_.begin());
      seen_.push_back(m);
    }
    DispatchMessage(m);
  }
}

void World::InjectFault() {
  if (data_.ConsumeIntegralInRange(0, 3) == 0) {
    ClearFaults();
    return;
  }
  static constexpr int kTimes[] = {1, 1, 2, 3, -1};
  // The qualifier is needed: inside the class, the plain name finds this member function.
  platform::InjectFault(Pick(data_, kCalls), Pick(data_, kResults), data_.ConsumeIntegralInRange(0, 3),
                        Pick(data_, kTimes));
}

void World::InjectFaults() {
  const auto calls = data_.ConsumeIntegral<std::uint16_t>();
  const MMRESULT result = Pick(data_, kResults);
  const int times = data_.ConsumeBool() ? 1 : -1;
  for (std::size_t i = 0; i < std::size(kCalls); ++i)
    if (calls & (1u << i)) platform::InjectFault(kCalls[i], result, 0, times);
}

// Gives zero, an arbitrary value or, in half the draws, the lParam of a remembered notification,
// whose header may have been released since.
LPARAM World::SomeHeader() {
  switch (data_.ConsumeIntegralInRange(0, 3)) {
    case 0: return 0;
    case 1: return data_.ConsumeIntegral<LPARAM>();
    default:
      if (seen_.empty()) return 0;
      return seen_[data_.ConsumeIntegralInRange<std::size_t>(0, seen_.size() - 1)].lParam;
  }
}

void World::Forge(int k) {
  if (!Alive(k)) return;
  const UINT msg = Pick(data_, kMessages);
  WPARAM device = static_cast<WPARAM>(DeviceOf(k));
  switch (data_.ConsumeIntegralInRange(0, 3)) {
    case 0: break;
    case 1: device += 1; break;
    case 2: device -= 1; break;
    default: device = data_.ConsumeIntegral<WPARAM>(); break;
  }
  TMessage m{msg, device, SomeHeader(), 0};
  // Calls the window procedure directly, past the queue, with message, device and header drawn
  // independently. The component has to reject combinations that do not belong to it.
  if (k < kSlots) in_[k].c->WndProc(m); else out_[k - kSlots].c->WndProc(m);
}

void World::Replay() {
  if (seen_.empty()) return;
  const MSG m = seen_[data_.ConsumeIntegralInRange<std::size_t>(0, seen_.size() - 1)];
  // A loss notification was counted when it first came: seen again, by its
  // own component or any other, it counts nothing.
  const LossCounts before = Losses();
  if (data_.ConsumeBool()) {
    DispatchMessage(m);  // to its own window, if it is still there
  } else {
    const int k = data_.ConsumeIntegralInRange(0, 2 * kSlots - 1);  // or to any component
    if (!Alive(k)) return;
    TMessage t{m.message, m.wParam, m.lParam, 0};
    if (k < kSlots) in_[k].c->WndProc(t); else out_[k - kSlots].c->WndProc(t);
  }
  // Only loss messages are compared, since they are the ones that feed these counters.
  if (IsLoss(m.message) && Losses() != before) Broken("a replayed loss notification counted again");
}

// The order is fixed, so two results compare slot by slot: two capture figures, then two per
// playback slot, six in all.
World::LossCounts World::Losses() const {
  LossCounts n{};
  auto at = n.begin();
  for (const InSlot& s : in_) *at++ = s.c ? s.c->DroppedBytes() : 0;
  for (const OutSlot& s : out_) {
    *at++ = s.c ? s.c->Underruns() : 0;
    *at++ = s.c ? s.c->SilenceBytes() : 0;
  }
  return n;
}

// Acts on the device without telling the component, which must cope with the state it then finds.
// FailOpenStreams takes no handle, so it is not aimed at this component alone.
void World::Interfere(int k) {
  if (!Alive(k)) return;
  const std::int32_t h = DeviceOf(k);
  if (k < kSlots) {
    switch (data_.ConsumeIntegralInRange(0, 2)) {
      case 0: waveInReset(h); break;
      case 1: waveInStop(h); break;
      default: waveInStart(h); break;
    }
  } else if (data_.ConsumeBool()) {
    waveOutReset(h);
  } else {
    audio::virtual_clock::FailOpenStreams("the fuzzer pulled the plug");
  }
}

void World::ReleaseBuffer(int k) {
  if (k < kSlots) k += kSlots;
  if (!Alive(k)) return;
  out_[k - kSlots].c->ReleaseBuffer(reinterpret_cast<WAVEHDR*>(SomeHeader()));
}

// Each capture buffer accounts for exactly one live block, each queued playback copy for one or
// two. With 3 capture buffers and 2 queued copies the count must lie between 5 and 7; with all
// slots empty it must be 0.
void World::CheckState() const {
  long low = 0, high = 0;  // blocks the live components may hold
  for (const InSlot& s : in_) {
    if (!s.c) continue;
    if (s.c->BufferCount() < 0 || s.c->BufferCount() > orvanta::TOrvantaIn::kHeaderSlots)
      Broken("capture buffer count out of range");
    if (!s.c->IsOpen() && (s.c->BufferCount() != 0 || s.c->IsStarted()))
      Broken("a closed capture component holds buffers or records");
    low += s.c->BufferCount();
    high += s.c->BufferCount();
  }
  for (const OutSlot& s : out_) {
    if (!s.c) continue;
    if (!s.c->IsOpen() && (s.c->QueuedCount() != 0 || s.c->IsPlaying()))
      Broken("a closed playback component holds copies");
    low += s.c->QueuedCount();
    high += 2L * s.c->QueuedCount();
  }
  if (LiveBlockCount() < low || LiveBlockCount() > high) Broken("blocks allocated that no component holds");
}

}  // namespace fuzz
