// The demo's cost while it echoes: processor time and resident memory of the
// real program on a private Xvfb, after pressing Open, over a fixed time.
//
//   demo_echo_bench [--seconds=60] [--audio=virtual|pulse]
//                   [--server=current|pulseaudio|pipewire|both]
//
// With --audio=pulse the demo uses the sound server in PULSE_SERVER (its
// default source and sink); --server starts private ones instead (and means
// --audio=pulse), one after the other. Prints figures; asserts nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../../tests/demo/x11_session.h"
#include "process_usage.h"
#include "sound_server.h"

namespace {

// One reading of a process. cpuSeconds counts from the start of the process, so only the
// difference of two readings tells the cost of a period; the memory figures stand on their own,
// peakKiB being the highest resident size so far.
struct Usage {
  double cpuSeconds = 0;
  long rssKiB = 0;
  long peakKiB = 0;
};

// Takes processor time from stat and memory from status, both for the process with all its
// threads. The process must still exist, since both files vanish with it.
Usage Measure(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th fields of the whole line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after the parenthesis begins at field 3, the state letter, so i is the field's number
  // in the whole line.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts clock ticks: at 100 a second, utime 150 and stime 50 make 2.0 s, and nothing
  // finer than 10 ms shows.
  u.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    // rfind from position 0 tests the prefix only. The label is 6 characters long; atol skips the
    // blanks after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) u.peakKiB = std::atol(line.c_str() + 6);
  }
  return u;
}

// Returns 0 only when the demo exits with code 0 after the close request. x is declared before
// demo, so the display is destroyed after it on each return path.
int RunDemo(const std::string& audio, const std::string& label, int seconds) {
  using namespace std::chrono_literals;
  xtest::Xvfb x;
  std::map<std::string, std::string> env{{"DISPLAY", x.name()}, {"ORVANTA_AUDIO", audio}};
  if (audio == "virtual") env["ORVANTA_VIRTUAL_OUTPUT"] = "/dev/null";  // the device still paces playback
  xtest::Process demo({ORVANTA_DEMO_PATH}, env);
  const auto w = xtest::FindWindow(x.display(), "TOrvanta components DEMO", 20s);
  if (!w) {
    std::fprintf(stderr, "demo_echo_bench: the demo's window did not appear\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const xtest::Geometry at = xtest::GeometryOf(x.display(), *w);
  const Usage idle = Measure(demo.pid());
  // The offsets are added to the window's position: with the window at 100, 50 the press lands at
  // 141, 142.
  xtest::Click(x.name(), at.x + 41, at.y + 92);  // Open
  std::this_thread::sleep_for(2s);               // past start-up and the first buffers
  // The baseline for processor time and growth. Read any earlier, it would count the opening of
  // the devices as echo cost.
  const Usage start = Measure(demo.pid());
  const bench_support::Usage startUse = bench_support::UsageOf(demo.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::printf("demo echo on %s devices for %d s (11025 Hz, 8-bit mono, 2048-byte buffers)\n", label.c_str(),
              seconds);
  // Each wake-up is set from t0, not from the last one, so the time spent on readings and printing
  // does not add up over a long run.
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    // A run of 150 s reports at 60 and 120; one of 120 s only at 60, as its last second has the
    // closing figures.
    if (s % 60 == 0 && s < seconds)
      std::printf("  after %4d s: RSS %ld KiB\n", s, Measure(demo.pid()).rssKiB), std::fflush(stdout);
  }
  const Usage end = Measure(demo.pid());
  // Supplies the wake-ups only; the processor time printed below comes from the Measure readings.
  const bench_support::Usage used = bench_support::UsageOf(demo.pid()) - startUse;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = end.cpuSeconds - start.cpuSeconds;
  std::printf("  processor time: %.2f s in %.1f s (%.2f%% of one core)\n", cpu, wall, 100.0 * cpu / wall);
  std::printf("  wake-ups: %.1f per second (context switches of all its threads)\n",
              static_cast<double>(used.wakeups) / wall);
  std::printf("  resident memory: %ld KiB idle before Open, %ld KiB after start-up, %ld KiB at the end, peak %ld KiB\n",
              idle.rssKiB, start.rssKiB, end.rssKiB, end.peakKiB);
  std::printf("  growth while echoing: %+ld KiB\n", end.rssKiB - start.rssKiB);
  xtest::SendCloseRequest(x.display(), *w);
  const auto code = demo.Wait(20s);
  std::printf("  exit code after the close request: %s\n", code ? std::to_string(*code).c_str() : "none (killed)");
  std::fflush(stdout);
  // code is empty when the demo had to be killed, and an empty optional never equals 0, so that
  // counts as a failure too.
  return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string audio = "virtual";
  std::string server;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--seconds=", 10)) seconds = std::atoi(argv[i] + 10);
    else if (!std::strncmp(argv[i], "--audio=", 8)) audio = argv[i] + 8;
    else if (!std::strncmp(argv[i], "--server=", 9) && !bench_support::ServersFor(argv[i] + 9).empty())
      server = argv[i] + 9, audio = "pulse";
    else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--audio=virtual|pulse] [--server=current|pulseaudio|pipewire|both]\n",
                   argv[0]);
      return 2;
    }
  }
  // Plain --audio=pulse means the server already running, which the next check then requires to be
  // named in the environment.
  if (audio == "pulse" && server.empty()) server = "current";
  if (server == "current" && !std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "demo_echo_bench: --audio=pulse needs PULSE_SERVER (or --server=pulseaudio|pipewire|both)\n");
    return 2;
  }
  if (audio != "pulse") return RunDemo(audio, audio, seconds);
  int result = 0;
  for (const std::string& kind : bench_support::ServersFor(server)) {
    // Lives for one pass of the loop, so it is destroyed before the next kind is started.
    bench_support::SoundServer sound(kind);
    std::string why;
    if (!sound.Start(why)) {
      std::fprintf(stderr, "demo_echo_bench: %s\n", why.c_str());
      // A server that does not start fails the whole run but does not keep the others from being
      // measured.
      result = 1;
      continue;
    }
    // Or-ing keeps an earlier failure: 1 stays 1 after a later run returns 0.
    result |= RunDemo(audio, kind == "current" ? "pulse" : "pulse (" + kind + ")", seconds);
  }
  return result;
}
