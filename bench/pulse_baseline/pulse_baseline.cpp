// The least a libpulse client does to echo: record 8-bit mono 11025 Hz in
// fragments of one buffer (2048 bytes, no latency adjustment) and write each
// full buffer to a playback stream at once. A yardstick for the processor
// time of the components' echo (see ../echo_delay/README.md).
//
//   pulse_baseline --source NAME --sink NAME [--bytes 2048]
//
// Runs until killed. One thread: libpulse's plain main loop.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Carries a partly filled block from one read callback to the next. The size of `block` is the
// echo's buffer size and stays fixed once main has set it; `filled` is below that size whenever
// OnRead returns.
struct Echo {
  pa_stream* record = nullptr;
  pa_stream* playback = nullptr;
  std::vector<std::uint8_t> block;
  std::size_t filled = 0;
};

// Recuts fragments of any length into whole blocks. With 2048-byte blocks, two fragments of 1500
// bytes go as follows: the first leaves `filled` at 1500, the second adds 548, which sends the
// block, and its other 952 bytes begin the next.
void OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* echo = static_cast<Echo*>(userdata);
  const void* data = nullptr;
  std::size_t n = 0;
  // A peek that yields zero bytes means the record buffer is empty; libpulse forbids a drop then,
  // so the loop ends before reaching it.
  while (pa_stream_peek(stream, &data, &n) == 0 && n > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Null data with a nonzero length is a hole in the recording: nothing is copied, but the hole
    // must still be dropped to get past it.
    for (std::size_t left = n; data && left > 0;) {
      const std::size_t take = std::min(left, echo->block.size() - echo->filled);
      std::memcpy(echo->block.data() + echo->filled, bytes, take);
      echo->filled += take;
      bytes += take;
      left -= take;
      if (echo->filled == echo->block.size()) {
        // With no free callback libpulse copies the bytes, so the block can be refilled at once.
        pa_stream_write(echo->playback, echo->block.data(), echo->block.size(), nullptr, 0, PA_SEEK_RELATIVE);
        echo->filled = 0;
      }
    }
    pa_stream_drop(stream);
  }
}

void OnState(pa_stream* stream, void*) {
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    std::fprintf(stderr, "pulse_baseline: a stream failed\n");
    std::exit(1);
  }
}

void OnContext(pa_context* context, void* userdata);

struct Setup {
  Echo echo;
  std::string source, sink;
};

// Runs on each context state change; streams can be created only once the context is ready, so the
// states before that just return.
void OnContext(pa_context* context, void* userdata) {
  auto* setup = static_cast<Setup*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state)) {
    std::fprintf(stderr, "pulse_baseline: %s\n", pa_strerror(pa_context_errno(context)));
    std::exit(1);
  }
  if (state != PA_CONTEXT_READY) return;
  const pa_sample_spec u8_mono{PA_SAMPLE_U8, 11025, 1};
  const auto bytes = static_cast<std::uint32_t>(setup->echo.block.size());
  Echo& echo = setup->echo;
  echo.playback = pa_stream_new(context, "baseline playback", &u8_mono, nullptr);
  echo.record = pa_stream_new(context, "baseline record", &u8_mono, nullptr);
  pa_stream_set_state_callback(echo.playback, OnState, nullptr);
  pa_stream_set_state_callback(echo.record, OnState, nullptr);
  pa_stream_set_read_callback(echo.record, OnRead, &echo);
  // Playback starts with the first buffer and holds at most two.
  const std::uint32_t any = static_cast<std::uint32_t>(-1);
  // At 2048 bytes the target is 4096 bytes, about 372 ms, and playback starts at 2048, about 186
  // ms.
  const pa_buffer_attr play{any, 2 * bytes, bytes, any, any};
  const pa_buffer_attr record{any, any, any, any, bytes};
  pa_stream_connect_playback(echo.playback, setup->sink.c_str(), &play, PA_STREAM_NOFLAGS, nullptr, nullptr);
  pa_stream_connect_record(echo.record, setup->source.c_str(), &record, PA_STREAM_NOFLAGS);
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  std::size_t bytes = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--source") setup.source = argv[i + 1];
    else if (a == "--sink") setup.sink = argv[i + 1];
    else if (a == "--bytes") bytes = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // Flags come in pairs after the program name, so an even argc means one lacks its value. A
  // non-numeric --bytes parses as 0 and is refused here too.
  if (setup.source.empty() || setup.sink.empty() || bytes == 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: pulse_baseline --source NAME --sink NAME [--bytes 2048]\n");
    return 2;
  }
  // Must precede the main loop: OnContext derives the stream buffer sizes from this size, and
  // OnRead would never advance with an empty block.
  setup.echo.block.resize(bytes);
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pulse_baseline");
  pa_context_set_state_callback(context, OnContext, &setup);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::fprintf(stderr, "pulse_baseline: %s\n", pa_strerror(pa_context_errno(context)));
    return 1;
  }
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
