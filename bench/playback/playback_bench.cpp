// TOrvantaOut on the virtual device's manual clock: what Play costs as the
// queue grows (it walks the queue to append), and how many copies a second
// go through Play, the device and the done notification.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <chrono>
#include <string>

#include "orvanta/orvanta.h"
#include "platform/audio_devices/virtual_device.h"
#include "platform/messages.h"

namespace {

using platform::audio::virtual_clock::Advance;

void UseVirtualDevice() {
  setenv("ORVANTA_AUDIO", "virtual", 1);
  unsetenv("ORVANTA_VIRTUAL_OUTPUT");
  platform::audio::virtual_clock::UseManualClock(true);
  platform::DiscardMessages();
}

// 8000 bytes a second: a block of 64 bytes plays in 8 ms.
constexpr std::int32_t kBlock = 64;
constexpr auto kBlockTime = std::chrono::milliseconds(8);
constexpr int kBatch = 8;

// Time per Play with range(0) to range(0) + kBatch - 1 copies waiting. Each
// batch is timed alone; between batches the device plays as many copies as
// were added, and their done notifications release them from the head.
void BM_PlayWithCopiesWaiting(benchmark::State& state) {
  UseVirtualDevice();
  const int waiting = static_cast<int>(state.range(0));
  const std::string block(kBlock, '\x80');
  orvanta::TOrvantaOut out(nullptr);
  if (!out.Open()) {
    state.SkipWithError("cannot open the virtual output");
    return;
  }
  for (int k = 0; k < waiting; ++k) out.Play(block.data(), kBlock);
  platform::ProcessMessages();

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(out.Play(block.data(), kBlock));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / kBatch);
    Advance(kBlockTime * kBatch);
    platform::ProcessMessages();
  }
  if (out.QueuedCount() != waiting) state.SkipWithError("the queue did not keep its length");
  out.Close();
  platform::ProcessMessages();
}
BENCHMARK(BM_PlayWithCopiesWaiting)->Arg(1)->Arg(10)->Arg(100)->Arg(10000)->UseManualTime();

// Copies of range(0) bytes (the demo's 2048 at 11025 bytes a second) handed
// to Play, played by the device and released on their done notification.
void BM_CopiesPlayedPerSecond(benchmark::State& state) {
  UseVirtualDevice();
  const auto size = static_cast<std::int32_t>(state.range(0));
  const std::string block(static_cast<std::size_t>(size), '\x80');
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(11025);
  if (!out.Open()) {
    state.SkipWithError("cannot open the virtual output");
    return;
  }
  const auto blockTime = std::chrono::microseconds(static_cast<std::int64_t>(size) * 1000000 / 11025 + 1);
  std::int64_t dones = 0;
  out.SetOnDone([&dones](orvanta::TObject*) { ++dones; });
  for (auto _ : state) {
    out.Play(block.data(), size);
    Advance(blockTime);
    platform::ProcessMessages();
  }
  state.SetItemsProcessed(dones);
  state.counters["left_queued"] = out.QueuedCount();
  out.Close();
  platform::ProcessMessages();
}
BENCHMARK(BM_CopiesPlayedPerSecond)->Arg(2048)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
