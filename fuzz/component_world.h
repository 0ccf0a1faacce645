// What the component fuzz target drives: two capture and two playback
// components on the virtual device with a manual clock, the messages it has
// seen, and the invariants checked after every step. A broken invariant
// aborts with a one-line reason.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/messages.h"

namespace fuzz {

[[noreturn]] void Broken(const std::string& why);

struct InSlot {
  orvanta::TOrvantaIn* c = nullptr;
  int instance = 0;      // bumped at every creation, so a stale handler shows
  int running = 0;       // handlers of this component on the stack
  bool silent = true;    // closed by Close: no OnData until the next Open
  std::int32_t device = 0;  // the device of the last delivery
  std::size_t cursor = 0;   // the next delivery starts at or after this input byte
};

struct OutSlot {
  orvanta::TOrvantaOut* c = nullptr;
  int instance = 0;
  int running = 0;
  std::string file;                 // what its devices played
  std::vector<std::string> blocks;  // what Play accepted, in order
  std::uint32_t content = 1;        // makes the bytes of its next block
};

class World {
 public:
  static constexpr int kSlots = 2;
  static constexpr long long kClockBudgetMs = 4000;  // per input: the input file outlasts it

  explicit World(FuzzedDataProvider& data);
  ~World();  // destroys what is left and checks that nothing stays behind
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // One operation taken from the data.
  void Step();
  void CheckState() const;

 private:
  // Operations; `k` picks one of the four components (0, 1 capture; 2, 3 playback).
  void Create(int k);
  void Destroy(int k);
  void Open(int k);
  void Close(int k);
  void SetProperty(int k);
  void Play(int k);
  void Advance();
  void Pump(std::size_t most);
  void InjectFault();
  void InjectFaults();  // the same refusal on several calls at once
  void Forge(int k);
  void Replay();
  void Interfere(int k);
  void ReleaseBuffer(int k);

  // Every component's loss figures: DroppedBytes, then Underruns and
  // SilenceBytes; 0 for an empty slot.
  using LossCounts = std::array<std::int64_t, 3 * kSlots>;
  LossCounts Losses() const;

  // What a handler of component `k` does when its event fires.
  void React(int k);
  bool Alive(int k) const;
  int Running(int k) const;
  void Watch(int k);
  void CheckPlayed(OutSlot& s);
  std::int32_t DeviceOf(int k) const;
  platform::LPARAM SomeHeader();

  FuzzedDataProvider& data_;
  InSlot in_[kSlots];
  OutSlot out_[kSlots];
  std::vector<platform::MSG> seen_;  // genuine notifications, for replays
  std::set<std::int32_t> inHandles_, outHandles_;
  long long clockMs_ = 0;
  int nesting_ = 0;
  bool storm_ = false;
};

}  // namespace fuzz
