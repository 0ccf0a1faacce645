// Buffers per second through the whole capture path (virtual device,
// service, message queue, OnData, re-add), beside the floor: a bare post and
// dispatch of one message on the same queue.
//
//   build/bench/capture/capture_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvanta/orvanta.h"
#include "platform/audio_backend.h"
#include "platform/audio_devices/virtual_device.h"
#include "platform/messages.h"

namespace {

void BarePostAndDispatch(benchmark::State& state) {
  long handled = 0;
  const platform::HWND wnd = platform::AllocateHWnd([&](platform::TMessage&) { ++handled; });
  platform::MSG m;
  for (auto _ : state) {
    platform::PostMessage(wnd, platform::WM_USER, 0, 0);
    platform::PeekMessage(m, true);
    platform::DispatchMessage(m);
  }
  platform::DeallocateHWnd(wnd);
  state.SetItemsProcessed(handled);
}
BENCHMARK(BarePostAndDispatch);

void CapturePath(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  // Silence after an empty input file costs the device a memset, so the
  // figure is the path's own cost, not the test tone's.
  const std::string empty = "/tmp/orvanta-bench-empty-" + std::to_string(getpid());
  std::fclose(std::fopen(empty.c_str(), "wb"));
  setenv("ORVANTA_AUDIO", "virtual", 1);
  setenv("ORVANTA_VIRTUAL_INPUT", empty.c_str(), 1);
  platform::audio::virtual_clock::UseManualClock(true);

  long delivered = 0;
  orvanta::TOrvantaIn in(nullptr);
  in.SetSamples(8000);
  in.SetMaxBuffers(3);
  in.SetBufferSize(size);
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t n) {
    benchmark::DoNotOptimize(data[n - 1]);
    ++delivered;
  });
  in.Open();
  platform::ProcessMessages();
  const std::chrono::microseconds oneBuffer(static_cast<long long>(size) * 1000000 / 8000);
  for (auto _ : state) {
    platform::audio::virtual_clock::Advance(oneBuffer);
    platform::ProcessMessages();
  }
  in.Close();
  platform::ProcessMessages();
  std::remove(empty.c_str());
  if (delivered != static_cast<long>(state.iterations())) state.SkipWithError("a buffer was lost");
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * size);
}
BENCHMARK(CapturePath)->Arg(16)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
