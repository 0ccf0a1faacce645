#include "virtual_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../audio_format.h"
#include "../diagnostics.h"
#include "test_signal.h"

namespace platform::audio {
namespace {

using Micros = std::int64_t;

class VirtualStream;

// The one clock that moves every virtual stream. On the real clock a thread
// ticks every few milliseconds while streams are open; on the manual clock
// Advance moves it on the caller's thread.
class Clock {
 public:
  static Clock& Get() {
    static auto* c = new Clock;  // never destroyed: its thread may outlive main's statics
    return *c;
  }

  Micros Now() const {
    if (manual_) return manualNow_;
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  void Register(VirtualStream* s);
  // A header was queued: the thread may have to wake sooner than planned.
  void Poke() {
    if (manual_) return;  // no thread sleeps on the manual clock
    std::lock_guard<std::mutex> g(lock_);
    ++pokes_;
    wake_.notify_all();
  }
  void Unregister(VirtualStream* s);
  void SetManual(bool manual) {
    std::lock_guard<std::mutex> g(lock_);
    manual_ = manual;
    manualNow_ = 0;
  }
  void Advance(Micros step);
  void FailAll(const std::string& why, FailureKind kind);
  void LoseAhead(std::size_t bytes);
  // Each stream of the direction hears of a device list change.
  template <class Tell>
  void Each(Direction d, Tell tell);

  std::mutex lock_;  // guards the stream list and every stream's clock state

 private:
  void Run();
  void TickLocked();

  std::vector<VirtualStream*> streams_;
  std::atomic<bool> manual_{false};
  Micros manualNow_ = 0;
  std::thread thread_;
  bool threadRunning_ = false;
  std::condition_variable wake_;
  std::uint64_t pokes_ = 0;
};

// The device thread sleeps until the next header is due back (or a header
// is queued), but never longer than this, so that time keeps moving.
constexpr Micros kLongestSleep = 250000;
constexpr std::size_t kScratch = 16384;
constexpr Micros kNever = INT64_MAX;

// The "server" behind the virtual device, which tests may kill and restore.
std::atomic<bool> serverDown{false};

// A stream's file (ORVANTA_VIRTUAL_INPUT or _OUTPUT) as it was when the
// stream lost its device: the same stream's next device goes on with it
// where it stopped, whatever the environment names by then.
struct LeftFile {
  std::string path;
  long offset = 0;
};
class LeftFiles {
 public:
  static LeftFiles& Get() {
    static auto* files = new LeftFiles;  // never destroyed, like the clock
    return *files;
  }
  void Leave(const StreamHost* host, LeftFile file) {
    std::lock_guard<std::mutex> g(lock_);
    // Streams that gave up never ask again: only the latest few are kept.
    if (left_.size() >= kMost && !left_.count(host)) left_.erase(left_.begin());
    left_[host] = std::move(file);
  }
  // What `host` left, for its next device when it reopens; forgotten either way.
  std::optional<LeftFile> Take(const StreamHost* host, bool reopening) {
    std::lock_guard<std::mutex> g(lock_);
    const auto at = left_.find(host);
    if (at == left_.end()) return std::nullopt;
    LeftFile file = std::move(at->second);
    left_.erase(at);
    if (!reopening) return std::nullopt;
    return file;
  }

 private:
  static constexpr std::size_t kMost = 64;
  std::mutex lock_;
  std::map<const StreamHost*, LeftFile> left_;
};

class VirtualStream final : public DeviceStream {
 public:
  VirtualStream(Direction d, const WAVEFORMATEXTENSIBLE& f, StreamHost& host, std::FILE* file, std::string path)
      : direction_(d),
        format_(f.Format),
        host_(host),
        file_(file),
        path_(std::move(path)),
        signal_(f),
        silence_(SilenceByte(f)) {
    std::lock_guard<std::mutex> g(Clock::Get().lock_);
    origin_ = Clock::Get().Now();
    running_ = direction_ == Direction::Output;  // output plays from the open on
  }

  ~VirtualStream() override {
    Clock::Get().Unregister(this);
    if (!file_) return;
    if (lostDevice_) LeftFiles::Get().Leave(&host_, {path_, std::ftell(file_)});
    std::fclose(file_);
  }

  MMRESULT Start() override {
    {
      std::lock_guard<std::mutex> g(Clock::Get().lock_);
      if (!running_) {
        running_ = true;
        origin_ = Clock::Get().Now();
        done_ = 0;
      }
    }
    Clock::Get().Poke();
    return MMSYSERR_NOERROR;
  }

  void Wake() override {
    if (direction_ == Direction::Output) {
      std::lock_guard<std::mutex> g(Clock::Get().lock_);
      // An output that ran dry starts playing the new header now, not at
      // the time it last had something to play; the time between was silence.
      if (starved_) {
        done_ = std::max(done_, DueAt(Clock::Get().Now()));
        starved_ = false;
        if (hasPlayed_) host_.Underrun(done_ - dryAt_);
      }
    }
    Clock::Get().Poke();
  }

  // Output: after a reset the next header starts afresh, not after a gap.
  void Flush() override {
    std::lock_guard<std::mutex> g(Clock::Get().lock_);
    starved_ = true;
    hasPlayed_ = false;
  }

  MMRESULT Stop() override {
    std::lock_guard<std::mutex> g(Clock::Get().lock_);
    running_ = false;
    return MMSYSERR_NOERROR;
  }

  std::string DeviceName() override {
    std::lock_guard<std::mutex> g(Clock::Get().lock_);
    return device_;
  }

  // Before the stream is registered: the device it was opened on.
  void Place(std::string device, bool onDefault) {
    device_ = std::move(device);
    onDefault_ = onDefault;
  }
  Direction direction() const { return direction_; }

  // Clock lock held: the device `name` was removed, and `newDefault` (empty:
  // none) is the default now. A stream on the default moves to the new one,
  // as a server moves it; one on the device itself loses it.
  void DeviceRemoved(const std::string& name, const std::string& newDefault) {
    if (device_ != name) return;
    if (onDefault_ && !newDefault.empty()) {
      MoveTo(newDefault);
      return;
    }
    Fail("the sound device '" + name + "' went away", FailureKind::DeviceGone);
  }
  // Clock lock held: the default is `name` now.
  void DefaultMoved(const std::string& name) {
    if (onDefault_ && device_ != name) MoveTo(name);
  }

  // Clock lock held: when, at the earliest, a header can come back; far in
  // the future when none is queued (queuing one wakes the clock).
  Micros NextEvent() {
    if (!running_) return kNever;
    // Input with no header queued fills the stream's device buffer; the next
    // tick (or the poke of a queued header) records what fell due meanwhile.
    const long long left = host_.BytesToNextHeader();
    if (left < 0) return kNever;
    const std::uint64_t align = format_.nBlockAlign;
    const std::uint64_t frames = (done_ + static_cast<std::uint64_t>(left) + align - 1) / align;
    return origin_ + static_cast<Micros>((frames * 1000000 + format_.nSamplesPerSec - 1) / format_.nSamplesPerSec);
  }

  // Clock lock held: what the input records next is lost on the way.
  void LoseAhead(std::size_t bytes) {
    if (direction_ == Direction::Input) lostAhead_ += bytes / format_.nBlockAlign * format_.nBlockAlign;
  }

  // Clock lock held: the device vanished.
  void Fail(const std::string& why, FailureKind kind = FailureKind::DeviceGone) {
    running_ = false;
    lostDevice_ = kind != FailureKind::Broken;
    host_.Failed(why, kind);
  }

  // Clock lock held: record or play everything that fell due by `now`.
  void Advance(Micros now) {
    if (!running_) return;
    // Input records from the start whether or not a header is queued: what
    // finds none waits in the stream's device buffer.
    const std::uint64_t due = DueAt(now);
    // Whole frames at a time, so that the host sees nothing else.
    const std::size_t most = kScratch / format_.nBlockAlign * format_.nBlockAlign;
    while (done_ < due) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(due - done_, most));
      if (direction_ == Direction::Input) {
        if (!Produce(chunk)) return;
        const std::size_t lost = static_cast<std::size_t>(std::min<std::uint64_t>(lostAhead_, chunk));
        lostAhead_ -= lost;
        if (lost > 0) host_.Lost(lost);
        if (lost < chunk) host_.Captured(scratch_.data() + lost, chunk - lost);
      } else {
        const std::size_t got = host_.Render(scratch_.data(), chunk);
        if (got > 0) hasPlayed_ = true;
        if (got < chunk && !starved_) dryAt_ = done_ + got;
        starved_ = got < chunk;
        if (got > 0 && file_ && !Append(got)) return;
        played_ += got;
        host_.Played(played_);
      }
      done_ += chunk;
    }
  }

 private:
  void MoveTo(const std::string& name) {
    device_ = name;
    host_.Moved();
  }

  // Bytes of device time from the origin to `now`, in whole frames.
  std::uint64_t DueAt(Micros now) const {
    const std::uint64_t frames =
        static_cast<std::uint64_t>(std::max<Micros>(0, now - origin_)) * format_.nSamplesPerSec / 1000000;
    return frames * format_.nBlockAlign;
  }

  // False when the input file cannot be read: the stream has failed then,
  // rather than pass the error off as the file's end and record silence.
  bool Produce(std::size_t n) {
    if (!file_) {
      signal_.Fill(scratch_.data(), n);
      return true;
    }
    // Past the file's end only silence: the scratch still holds the file's
    // last bytes at its start.
    const std::size_t have = inputEnded_ ? 0 : std::fread(scratch_.data(), 1, n, file_);
    if (have < n && !inputEnded_ && std::ferror(file_)) {
      Fail("cannot read ORVANTA_VIRTUAL_INPUT: " + std::string(std::strerror(errno)), FailureKind::Broken);
      return false;
    }
    if (have < n) {
      inputEnded_ = true;
      std::memset(scratch_.data() + have, silence_, n - have);
    }
    return true;
  }

  // False when the output file refuses the bytes (a full disk reports it
  // only at the flush): the stream has failed then, as a device that died.
  bool Append(std::size_t n) {
    if (std::fwrite(scratch_.data(), 1, n, file_) == n && std::fflush(file_) == 0) return true;
    Fail("cannot write ORVANTA_VIRTUAL_OUTPUT: " + std::string(std::strerror(errno)), FailureKind::Broken);
    return false;
  }

  const Direction direction_;
  const WAVEFORMATEX format_;
  StreamHost& host_;
  std::FILE* file_;
  const std::string path_;
  bool lostDevice_ = false;  // failed, but not for its file: a reopen may go on with it
  bool running_ = false;
  bool inputEnded_ = false;
  bool starved_ = true;  // output: the last tick found nothing left to play
  bool hasPlayed_ = false;  // output: played since the open or the last flush
  std::uint64_t dryAt_ = 0;  // output: device time (as done_) when it ran dry
  Micros origin_ = 0;
  std::uint64_t done_ = 0;    // bytes of device time passed since origin_
  std::uint64_t played_ = 0;  // bytes the host gave us
  TestSignal signal_;
  const std::uint8_t silence_;
  std::uint64_t lostAhead_ = 0;  // input: bytes still to skip as lost on the way
  std::string device_;     // the name of the device that serves it
  bool onDefault_ = false;  // opened on the default device: it follows the default
  std::array<std::uint8_t, kScratch> scratch_{};
};

void Clock::Register(VirtualStream* s) {
  std::unique_lock<std::mutex> g(lock_);
  streams_.push_back(s);
  wake_.notify_all();
  if (!manual_ && !threadRunning_) {
    if (thread_.joinable()) {  // the last thread is on its way out
      g.unlock();
      thread_.join();
      g.lock();
    }
    threadRunning_ = true;
    thread_ = std::thread([this] { Run(); });
  }
}

void Clock::Unregister(VirtualStream* s) {
  std::unique_lock<std::mutex> g(lock_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
  wake_.notify_all();
  // With the last stream gone the thread ends at once: wait for it here, so
  // that no thread of ours outlives the last close (nor the program).
  if (streams_.empty() && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    std::thread ending = std::move(thread_);
    g.unlock();
    ending.join();
  }
}

void Clock::Advance(Micros step) {
  std::lock_guard<std::mutex> g(lock_);
  manualNow_ += step;
  TickLocked();
}

void Clock::FailAll(const std::string& why, FailureKind kind) {
  std::lock_guard<std::mutex> g(lock_);
  for (VirtualStream* s : streams_) s->Fail(why, kind);
}

template <class Tell>
void Clock::Each(Direction d, Tell tell) {
  std::lock_guard<std::mutex> g(lock_);
  for (VirtualStream* s : streams_)
    if (s->direction() == d) tell(*s);
}

void Clock::LoseAhead(std::size_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  for (VirtualStream* s : streams_) s->LoseAhead(bytes);
}

void Clock::TickLocked() {
  const Micros now = Now();
  for (VirtualStream* s : streams_) s->Advance(now);
}

void Clock::Run() {
  std::unique_lock<std::mutex> g(lock_);
  while (!streams_.empty() && !manual_) {
    TickLocked();
    const Micros now = Now();
    Micros next = now + kLongestSleep;
    for (VirtualStream* s : streams_) next = std::min(next, s->NextEvent());
    if (next > now) {
      const auto until = std::chrono::steady_clock::time_point(std::chrono::microseconds(next));
      // A poke (a header queued, a stream opened or closed) ends the sleep early.
      const std::uint64_t pokes = pokes_;
      wake_.wait_until(g, until, [&] { return pokes_ != pokes || streams_.empty() || manual_; });
    }
  }
  threadRunning_ = false;
}

// `path` as `variable` named it ("" for none: no file).
std::FILE* OpenFile(const char* variable, const std::string& path, const char* mode, MMRESULT& result) {
  result = MMSYSERR_NOERROR;
  if (path.empty()) return nullptr;
  std::FILE* f = std::fopen(path.c_str(), mode);
  struct stat st;
  if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {  // opens for reading, then fails each read
    std::fclose(f);
    f = nullptr;
    errno = EISDIR;
  }
  if (!f) {
    ReportError(std::string("cannot open ") + variable + " '" + path + "': " + std::strerror(errno));
    result = MMSYSERR_ERROR;
  }
  return f;
}

// ---- The device list, which tests change (virtual_clock::AddDevice...) ----
// One table for the backend that serves; a watch hears each change at once,
// on the thread that made it, under the table's lock (it only posts).
struct DeviceTable {
  static DeviceTable& Get() {
    static auto* table = new DeviceTable;  // never destroyed, like the clock
    return *table;
  }
  std::vector<AudioDeviceInfo>& Of(Direction d) { return d == Direction::Input ? inputs : outputs; }
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    inputs = {{"virtual-input", "Virtual input (test signal or ORVANTA_VIRTUAL_INPUT)", true}};
    outputs = {{"virtual-output", "Virtual output (to ORVANTA_VIRTUAL_OUTPUT when set)", true}};
    changed = nullptr;
  }
  void Watch(std::function<void()> f) {
    std::lock_guard<std::mutex> g(lock);
    changed = std::move(f);
  }
  // The name of the device number `id` (WAVE_MAPPER: the default); empty
  // when there is none.
  std::string NameOf(Direction d, std::uint32_t id) {
    std::lock_guard<std::mutex> g(lock);
    const auto& list = Of(d);
    if (id != WAVE_MAPPER) return id < list.size() ? list[id].name : std::string();
    for (const AudioDeviceInfo& info : list)
      if (info.isDefault) return info.name;
    return {};
  }
  void List(AudioDeviceList& list) {
    std::lock_guard<std::mutex> g(lock);
    list.inputs.insert(list.inputs.end(), inputs.begin(), inputs.end());
    list.outputs.insert(list.outputs.end(), outputs.begin(), outputs.end());
  }
  // Runs `edit` on the direction's list; tells the watch when it answers true.
  void Tell() {
    std::lock_guard<std::mutex> g(lock);
    if (changed) changed();
  }
  template <class Edit>
  bool Change(Direction d, Edit edit) {
    std::lock_guard<std::mutex> g(lock);
    if (!edit(Of(d))) return false;
    if (changed) changed();
    return true;
  }

  std::mutex lock;
  std::vector<AudioDeviceInfo> inputs, outputs;
  std::function<void()> changed;
};
// ---------------------------------------------------------------------------

class VirtualBackend final : public Backend {
 public:
  VirtualBackend() { DeviceTable::Get().Reset(); }  // each new backend starts with the built-in two
  ~VirtualBackend() override { DeviceTable::Get().Watch({}); }
  void WatchDevices(std::function<void()> changed) override { DeviceTable::Get().Watch(std::move(changed)); }

  const char* Name() const override { return "virtual"; }

  MMRESULT Open(Direction d, std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format, StreamHost& host,
                std::unique_ptr<DeviceStream>& stream) override {
    if (serverDown) return MMSYSERR_NODRIVER;
    // Every listed device records and plays alike; each has its name.
    std::string name = DeviceTable::Get().NameOf(d, deviceId);
    if (name.empty()) return MMSYSERR_BADDEVICEID;
    const char* variable = d == Direction::Input ? "ORVANTA_VIRTUAL_INPUT" : "ORVANTA_VIRTUAL_OUTPUT";
    LeftFile file;
    if (const char* path = std::getenv(variable)) file.path = path;
    if (auto left = LeftFiles::Get().Take(&host, host.Reopening())) file = std::move(*left);
    MMRESULT r;
    std::FILE* f = OpenFile(variable, file.path, d == Direction::Input ? "rb" : "ab", r);
    if (r) return r;
    if (f && file.offset > 0 && d == Direction::Input) std::fseek(f, file.offset, SEEK_SET);
    auto s = std::make_unique<VirtualStream>(d, format, host, f, file.path);
    s->Place(std::move(name), deviceId == WAVE_MAPPER);
    Clock::Get().Register(s.get());
    stream = std::move(s);
    return MMSYSERR_NOERROR;
  }

  std::int64_t NowMicros() override { return Clock::Get().Now(); }

  // A "server" that is down lists nothing.
  void ListDevices(AudioDeviceList& list) override {
    if (!serverDown) DeviceTable::Get().List(list);
  }
};

}  // namespace

std::unique_ptr<Backend> CreateVirtualBackend(std::string&) { return std::make_unique<VirtualBackend>(); }

namespace virtual_clock {
void UseManualClock(bool manual) { Clock::Get().SetManual(manual); }
void Advance(std::chrono::microseconds step) { Clock::Get().Advance(step.count()); }
void FailOpenStreams(const std::string& why, FailureKind kind) { Clock::Get().FailAll(why, kind); }
void LoseInputOnTheWay(std::size_t bytes) { Clock::Get().LoseAhead(bytes); }
void KillServer(const std::string& why) {
  serverDown = true;
  Clock::Get().FailAll(why, FailureKind::ServerGone);
  DeviceTable::Get().Tell();
}
void RestoreServer() {
  if (!serverDown.exchange(false)) return;
  DeviceTable::Get().Tell();
}
}  // namespace virtual_clock

// ---- Device list changes, for tests ----
namespace virtual_clock {
namespace {
using Devices = std::vector<AudioDeviceInfo>;
Devices::iterator Named(Devices& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(), [&](const AudioDeviceInfo& d) { return d.name == name; });
}
}  // namespace

bool AddDevice(Direction direction, const std::string& name, const std::string& description) {
  return DeviceTable::Get().Change(direction, [&](Devices& list) {
    if (Named(list, name) != list.end()) return false;
    list.push_back({name, description, list.empty()});
    return true;
  });
}

bool RemoveDevice(Direction direction, const std::string& name) {
  const bool removed = DeviceTable::Get().Change(direction, [&](Devices& list) {
    auto it = Named(list, name);
    if (it == list.end()) return false;
    const bool wasDefault = it->isDefault;
    list.erase(it);
    // As a sound server does: the default goes to another device.
    if (wasDefault && !list.empty()) list.front().isDefault = true;
    return true;
  });
  // Its streams lose it; those on the default follow the default.
  const std::string newDefault = DeviceTable::Get().NameOf(direction, WAVE_MAPPER);
  if (removed) Clock::Get().Each(direction, [&](VirtualStream& s) { s.DeviceRemoved(name, newDefault); });
  return removed;
}

bool SetDefaultDevice(Direction direction, const std::string& name) {
  const bool moved = DeviceTable::Get().Change(direction, [&](Devices& list) {
    if (Named(list, name) == list.end()) return false;
    for (AudioDeviceInfo& d : list) d.isDefault = d.name == name;
    return true;
  });
  if (moved) Clock::Get().Each(direction, [&](VirtualStream& s) { s.DefaultMoved(name); });
  return moved;
}
}  // namespace virtual_clock

}  // namespace platform::audio
