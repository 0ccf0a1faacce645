/*
 * Drives real audio servers and pacat processes for the tests. Device numbers come from positions
 * in the service's own list, while recording and playing go through pacat children on pipes, so
 * the sound is judged independently of the code under test. A recorder's thread gathers bytes
 * under a lock while the test thread runs the message loop. The process environment is the shared
 * state: it selects the server and the backend, and a scoped switch changes and restores it.
 */
#include "pulse_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/audio_backend.h"
#include "platform/audio_service.h"
#include "platform/messages.h"

namespace pulse_test {

std::string SharedServer() {
  const char* server = std::getenv("PULSE_SERVER");
  return server ? server : "";
}

// The condition is tested before the first wait, so a zero timeout still succeeds when it already
// holds.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Rounded up: the wait never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Asks once more at the deadline, as another thread may have fulfilled the condition since the
    // loop tested it.
    if (left.count() <= 0) return done();
    // Waits at most 20 ms at a time, because a condition such as recorded bytes arriving can come
    // true without posting a message.
    platform::WaitMessage(static_cast<int>(std::min<long>(left.count(), 20)));
    platform::ProcessMessages();
  }
  return true;
}

void RunLoopFor(std::chrono::milliseconds duration) { RunLoopUntil([] { return false; }, duration); }

namespace {

// The number is the position in the list; with duplicate names the first wins.
int NumberOf(const std::vector<platform::AudioDeviceInfo>& list, const std::string& name) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

int InputNumber(const std::string& name) { return NumberOf(platform::ListAudioDevices().inputs, name); }
int OutputNumber(const std::string& name) { return NumberOf(platform::ListAudioDevices().outputs, name); }
orvanta::TOVDev DeviceFor(int number) { return static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + number); }

long FindBytes(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle, long from) {
  // An empty needle counts as not found, whereas std::search would report a match at once.
  if (needle.empty() || haystack.size() < needle.size()) return -1;
  if (from < 0 || static_cast<std::size_t>(from) > haystack.size()) return -1;
  // A search that stops at the first differing byte: memcmp is checked over
  // its whole length under ThreadSanitizer, which made this quadratic there.
  const auto at = std::search(haystack.begin() + from, haystack.end(), needle.begin(), needle.end());
  // The position counts from the start of the haystack, not from `from`: a needle at 6 searched
  // from 4 gives 6.
  return at == haystack.end() ? -1 : static_cast<long>(at - haystack.begin());
}

// The same seed gives the same bytes each time. The unsigned arithmetic wraps by design, and the
// top byte is taken because the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
    if (b == 0x80) b = 0x81;
  }
  return bytes;
}

Child::Child(const std::vector<std::string>& argv, bool pipeStdin, bool pipeStdout) {
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // Close-on-exec keeps other children from inheriting these ends; a stray copy of a write end
  // would hold back end of file. dup2 clears the flag on the child's descriptors 0 and 1.
  if ((pipeStdin && pipe2(inPipe, O_CLOEXEC) < 0) || (pipeStdout && pipe2(outPipe, O_CLOEXEC) < 0)) return;
  // Built before the fork, since allocating in the child of a threaded process can deadlock. The
  // pointers borrow from argv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(pipeStdin ? inPipe[0] : devnull, 0);
    dup2(pipeStdout ? outPipe[1] : devnull, 1);
    execvp(args[0], args.data());
    // Reached only when exec failed; _exit skips the parent's exit handlers and buffered output.
    // Running() is true even then, and Wait() gives 127.
    _exit(127);
  }
  if (pipeStdin) {
    close(inPipe[0]);
    in_ = inPipe[1];
  }
  if (pipeStdout) {
    // The parent must drop its write end, or reading would never meet end of file after the child
    // exits.
    close(outPipe[1]);
    out_ = outPipe[0];
  }
}

Child::~Child() {
  Kill();
  CloseIn();
  if (out_ >= 0) close(out_);
}

void Child::CloseIn() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgetting the id makes a later Kill() do nothing instead of signalling a process that reused
  // it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Wait();
}

namespace {

// A player needs a deep buffer to play without gaps on a busy machine. A
// recorder needs some too: with 20 ms fragments PipeWire's pulse server now
// and then drops a few bytes from every recorder at once (a block then
// seems lost, though the player sent it); with 50 ms it did not.
std::vector<std::string> PacatArgs(const char* mode, const std::string& device, const RawFormat& f) {
  const bool play = std::string(mode) == "--playback";
  // Pinned to its device: PipeWire would move it with the default otherwise.
  return {"pacat", mode, "--raw", "-d", device, "--format=" + std::string(f.pacatName),
          "--rate=" + std::to_string(f.rate), "--channels=" + std::to_string(f.channels),
          play ? "--latency-msec=250" : "--latency-msec=50", "--property=node.dont-reconnect=true"};
}

}  // namespace

Recorder::Recorder(const std::string& source, const RawFormat& format)
    : child_(PacatArgs("--record", source, format), false, true) {
  // With no pipe this is -1: the first read fails and the thread ends.
  const int fd = child_.OutFd();
  reader_ = std::thread([this, fd] {
    std::uint8_t chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Locked only for the append, not during the blocking read, so Snapshot() need not wait for
      // pacat.
      std::lock_guard<std::mutex> g(lock_);
      bytes_.insert(bytes_.end(), chunk, chunk + n);
    }
  });
}

Recorder::~Recorder() { Stop(); }

// The kill comes first: it closes pacat's end of the pipe, the reader drains what is left and
// meets end of file, and the join can finish. A second call just returns the bytes again.
std::vector<std::uint8_t> Recorder::Stop() {
  child_.Kill();
  if (reader_.joinable()) reader_.join();
  return Snapshot();
}

std::vector<std::uint8_t> Recorder::Snapshot() {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

bool PlayWithPacat(const std::string& sink, const RawFormat& format, const std::vector<std::uint8_t>& bytes) {
  Child child(PacatArgs("--playback", sink, format), true, false);
  if (!child.Running()) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the data, and blocks when full, so this loop advances at
    // pacat's pace.
    ssize_t n = write(child.InFd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // End of file tells pacat to play out and exit; without it the wait below would not end.
  child.CloseIn();
  return child.Wait() == 0;
}

int MoveOurPlaybackStreams(const std::string& sink) {
  std::FILE* list = popen("pactl list sink-inputs 2>/dev/null", "r");
  if (!list) return 0;
  std::vector<std::string> ours;
  std::string index;
  char line[512];
  while (std::fgets(line, sizeof line, list)) {
    const std::string l = line;
    // The prefix is 12 characters long, so "Sink Input #42" gives "42". Property lines that follow
    // belong to this index.
    if (l.rfind("Sink Input #", 0) == 0) index = l.substr(12, l.find_first_of("\r\n") - 12);
    if (l.find("media.name = \"orvanta playback\"") != std::string::npos && !index.empty()) ours.push_back(index);
  }
  pclose(list);
  int moved = 0;
  for (const std::string& i : ours)
    moved += std::system(("pactl move-sink-input " + i + " " + sink + " >/dev/null 2>&1").c_str()) == 0;
  return moved;
}

bool PlayWithPacatWhileLooping(const std::string& sink, const RawFormat& format,
                               const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout) {
  std::atomic<bool> ok{false}, finished{false};
  // Playing blocks, so it gets its own thread while the caller's thread keeps dispatching
  // messages.
  std::thread player([&] {
    ok = PlayWithPacat(sink, format, bytes);
    finished = true;
  });
  RunLoopUntil([&] { return finished.load(); }, timeout);
  player.join();
  return ok;
}

PrivateServer::PrivateServer() {
  // mkdtemp writes the final name into this array. On failure dir_ stays empty, and neither
  // Start() nor the destructor runs the script.
  char pattern[] = "/tmp/orvanta-pulse-test-XXXXXX";
  if (mkdtemp(pattern)) dir_ = pattern;
}

PrivateServer::~PrivateServer() {
  if (!dir_.empty()) Script("stop", nullptr);
}

bool OnPipeWire() {
  const char* kind = std::getenv("ORVANTA_SOUND_SERVER");
  return kind && std::string(kind) == "pipewire";
}

// Read afresh at each call, so inside a ServerSwitch it follows that switch's backend. Unset or
// any other value means "pulse".
const char* BackendUnderTest() {
  const char* asked = std::getenv("ORVANTA_AUDIO");
  return asked && std::string(asked) == "pipewire" ? "pipewire" : "pulse";
}

int PrivateServer::Script(const char* verb, std::string* output) {
  const std::string command =
      OnPipeWire() ? "ORVANTA_PIPEWIRE_DIR='" + dir_ + "' '" ORVANTA_PIPEWIRE_SCRIPT "' " + verb
                   : "ORVANTA_PULSE_DIR='" + dir_ + "' '" ORVANTA_PULSE_SCRIPT "' " + verb;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  while (std::fgets(line, sizeof line, pipe))
    if (output) *output += line;
  // Zero only when the script exited with 0; otherwise a wait status, not a plain exit code.
  return pclose(pipe);
}

bool PrivateServer::Start() {
  std::string output;
  if (dir_.empty() || Script("start", &output) != 0) return false;
  const std::string key = "PULSE_SERVER=";
  const auto at = output.find(key);
  if (at == std::string::npos) return false;
  // Takes the rest of the line after the key: "PULSE_SERVER=abc" gives "abc".
  address_ = output.substr(at + key.size(), output.find('\n', at) - at - key.size());
  const std::string dirKey = "PIPEWIRE_RUNTIME_DIR=";
  if (const auto d = output.find(dirKey); d != std::string::npos)
    pipewireDir_ = output.substr(d + dirKey.size(), output.find('\n', d) - d - dirKey.size());
  return true;
}

void PrivateServer::Crash() {
  // A native client talks to the PipeWire daemon itself, not to its
  // PulseAudio side: both go.
  std::vector<std::string> pidFiles{"/server.pid"};
  if (std::string(BackendUnderTest()) == "pipewire") pidFiles.insert(pidFiles.begin(), "/pipewire.pid");
  for (const std::string& name : pidFiles) {
    std::ifstream file(dir_ + name);
    pid_t pid = 0;
    // A missing or unreadable file is skipped. The id must be positive, as kill() takes 0 and
    // negative ids for groups of processes.
    if (file >> pid && pid > 0) {
      // The wait that follows is bounded: 200 polls of 10 ms, about 2 s.
      kill(pid, SIGKILL);
      // Gone once the signal is taken; its socket closes with it.
      for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) usleep(10000);
    }
  }
}

namespace {

void SetOrUnset(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

}  // namespace

ServerSwitch::ServerSwitch(const std::string& address, const char* backend, const std::string& pipewireDir) {
  // The values are copied because setenv may invalidate what getenv returned. The flags tell an
  // unset variable from an empty one, so that each is restored as it was.
  if (const char* s = std::getenv("PULSE_SERVER")) oldServer_ = s, hadServer_ = true;
  if (const char* b = std::getenv("ORVANTA_AUDIO")) oldBackend_ = b, hadBackend_ = true;
  if (const char* d = std::getenv("PIPEWIRE_RUNTIME_DIR")) oldPipeWireDir_ = d, hadPipeWireDir_ = true;
  setenv("PULSE_SERVER", address.c_str(), 1);
  // No folder: no native server either (never the shared one by mistake).
  setenv("PIPEWIRE_RUNTIME_DIR", pipewireDir.empty() ? "/nonexistent/orvanta" : pipewireDir.c_str(), 1);
  // A null backend removes the variable, leaving the service to choose for itself.
  SetOrUnset("ORVANTA_AUDIO", backend);
  platform::audio::ResetBackendChoice();
}

ServerSwitch::~ServerSwitch() {
  SetOrUnset("PULSE_SERVER", hadServer_ ? oldServer_.c_str() : nullptr);
  SetOrUnset("PIPEWIRE_RUNTIME_DIR", hadPipeWireDir_ ? oldPipeWireDir_.c_str() : nullptr);
  SetOrUnset("ORVANTA_AUDIO", hadBackend_ ? oldBackend_.c_str() : nullptr);
  // Comes after all three variables are back, so that the next choice is made from the restored
  // environment.
  platform::audio::ResetBackendChoice();
}

}  // namespace pulse_test
