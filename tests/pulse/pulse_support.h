// Helpers for the tests against a real PulseAudio server: the message loop,
// device numbers by name, pacat as an independent player and recorder, and
// private servers that a test may kill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/orvanta.h"

namespace pulse_test {

// The server the test command started; empty when there is none.
std::string SharedServer();
// Whether that server is PipeWire's (which hands a recorder whole
// fragments only).
bool OnPipeWire();
// The backend the tests go through: "pipewire" when ORVANTA_AUDIO asks for
// the native one (the second pass on a PipeWire server), else "pulse".
const char* BackendUnderTest();

// Dispatches posted messages until `done` holds or `timeout` passes;
// answers `done()`.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Dispatches posted messages for a while.
void RunLoopFor(std::chrono::milliseconds duration);

// The number that selects the named device, or -1.
int InputNumber(const std::string& name);
int OutputNumber(const std::string& name);
orvanta::TOVDev DeviceFor(int number);

// Where `needle` starts in `haystack`, or -1.
long FindBytes(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle, long from = 0);
// Bytes that are never silence in 8-bit unsigned PCM (never 0x80), distinct
// for each seed.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed);

// Raw PCM for pacat's --format.
struct RawFormat {
  const char* pacatName;  // "u8", "s16le"
  int rate;
  int channels;
};

// A child process with its standard input or output on a pipe; killed (by
// its id) and reaped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipeStdin, bool pipeStdout);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Running() const { return pid_ > 0; }
  int InFd() const { return in_; }
  int OutFd() const { return out_; }
  void CloseIn();
  // Waits for the exit; answers the exit status (-1 when killed or lost).
  int Wait();
  void Kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Records a device with pacat until destroyed or Stop.
class Recorder {
 public:
  Recorder(const std::string& source, const RawFormat& format);
  ~Recorder();
  std::vector<std::uint8_t> Stop();
  std::vector<std::uint8_t> Snapshot();

 private:
  Child child_;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::uint8_t> bytes_;
};

// Moves every playback stream of ours ("orvanta playback") on the server to
// `sink` with pactl; answers how many it moved.
int MoveOurPlaybackStreams(const std::string& sink);

// Plays raw bytes into a sink with pacat; answers when pacat has finished.
bool PlayWithPacat(const std::string& sink, const RawFormat& format, const std::vector<std::uint8_t>& bytes);
// The same, while the message loop runs (the components' events keep coming)
// for at most `timeout`; false also when pacat has not finished by then.
bool PlayWithPacatWhileLooping(const std::string& sink, const RawFormat& format,
                               const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout);

// A server of its own, in its own directory, started by the project's script.
// The destructor stops it (whatever is left of it).
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  bool Start();
  // SIGKILL: the server vanishes as if it crashed.
  void Crash();
  const std::string& Address() const { return address_; }
  // Where a PipeWire server's native socket is; empty on PulseAudio.
  const std::string& PipeWireDir() const { return pipewireDir_; }

 private:
  int Script(const char* verb, std::string* output);
  std::string dir_;
  std::string address_;
  std::string pipewireDir_;
};

// Points the service at another server (or none) for the scope, choosing
// the backend again on entry and on exit. `pipewireDir` is the native
// socket's folder of a PipeWire server (empty: none is reached natively).
class ServerSwitch {
 public:
  ServerSwitch(const std::string& address, const char* backend, const std::string& pipewireDir = "");
  ~ServerSwitch();

 private:
  std::string oldServer_;
  bool hadServer_ = false;
  std::string oldPipeWireDir_;
  bool hadPipeWireDir_ = false;
  std::string oldBackend_;
  bool hadBackend_ = false;
};

}  // namespace pulse_test
