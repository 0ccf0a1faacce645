// A private sound server for one benchmark run, started and stopped with the
// project's scripts, so that one run can measure PulseAudio and PipeWire
// side by side.
#pragma once

#include <string>
#include <vector>

#include "process_usage.h"

namespace bench_support {

// The private server's own processes (the daemon, its PulseAudio side, its
// session manager): work the server does for a client, counted beside the
// client's. Nothing for a server not started here.
Usage ServerUsage();

// The servers that a --server value names: "pulseaudio", "pipewire",
// "both" (those two), or "current" (whatever PULSE_SERVER points at). Empty
// for anything else.
std::vector<std::string> ServersFor(const std::string& flag);

class SoundServer {
 public:
  // kind: "pulseaudio", "pipewire" or "current".
  explicit SoundServer(std::string kind);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts it and points PULSE_SERVER (and ORVANTA_SOUND_SERVER) at it.
  bool Start(std::string& why);
  const std::string& Kind() const { return kind_; }
  // The server dies at once (SIGKILL), as after a crash.
  void Kill();
  // Starts it again in the same folder, at the same address; false when it
  // did not start.
  bool StartAgain();

 private:
  std::string kind_;
  std::string dir_;
  bool started_ = false;
  std::string oldNative_;  // PIPEWIRE_RUNTIME_DIR before
  bool hadNative_ = false;
  std::string oldServer_;
  bool hadServer_ = false;
};

}  // namespace bench_support
