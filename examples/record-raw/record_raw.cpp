// record-raw: records from the default input for a number of seconds and
// writes exactly the bytes that OnData delivered to a file (8000 Hz, 8-bit,
// one channel: the component's defaults).
//
//   record-raw SECONDS FILE
//
// No window: the program runs the bare message loop itself, and every event
// fires from it, on this thread.
#include <orvanta/orvanta.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  char* end = nullptr;
  const double seconds = argc == 3 ? std::strtod(argv[1], &end) : 0;
  if (argc != 3 || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
    std::fprintf(stderr, "usage: record-raw SECONDS FILE   (0 < SECONDS <= 3600)\n");
    return 2;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  if (!file) {
    std::fprintf(stderr, "record-raw: cannot write %s\n", argv[2]);
    return 1;
  }

  orvanta::TOrvantaIn in(nullptr);
  // The block is only lent for the call: copy what you keep before returning.
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) { file.write(data, size); });
  if (!in.Open()) {
    in.Close();
    std::fprintf(stderr, "record-raw: cannot open the input device\n");
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = Clock::now(); now < stop; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now).count();
    platform::WaitMessage(static_cast<int>(left) + 1);
    platform::ProcessMessages();
  }
  in.Close();

  file.close();
  if (!file) {
    std::fprintf(stderr, "record-raw: writing %s failed\n", argv[2]);
    return 1;
  }
  return 0;
}
