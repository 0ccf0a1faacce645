/*
 * Runs a private sound server through a shell script and tells the rest of the process about it
 * through environment variables. The constructor saves the old PULSE_SERVER and
 * PIPEWIRE_RUNTIME_DIR, Start replaces them, and the destructor stops the server and puts them
 * back, so the object must outlive whatever uses its server. ServerUsage needs no object: it finds
 * the pid files through the folder variable that Start sets.
 */
#include "sound_server.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bench_support {

namespace {

std::string Script(const std::string& kind) {
  return std::string(ORVANTA_SCRIPTS_DIR) + (kind == "pipewire" ? "/pipewire-server.sh" : "/pulse-server.sh");
}

std::string DirVariable(const std::string& kind) {
  return kind == "pipewire" ? "ORVANTA_PIPEWIRE_DIR" : "ORVANTA_PULSE_DIR";
}

// Runs the script with a verb; `output` gets what it prints.
int RunScript(const std::string& kind, const std::string& dir, const char* verb, std::string* output) {
  const std::string command = DirVariable(kind) + "='" + dir + "' '" + Script(kind) + "' " + verb;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  // Reads to the end even when nobody wants the text, so the script cannot stall on a full pipe
  // while pclose waits for it.
  while (std::fgets(line, sizeof line, pipe))
    if (output) *output += line;
  return pclose(pipe);
}

std::string ExportedValue(const std::string& output, const std::string& name) {
  // From the line "export PULSE_SERVER=unix:/tmp/s" this yields "unix:/tmp/s"; a missing name
  // yields an empty string.
  const std::string key = "export " + name + "=";
  const auto at = output.find(key);
  if (at == std::string::npos) return "";
  const auto end = output.find('\n', at);
  return output.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace

Usage ServerUsage() {
  Usage total;
  const char* dir = std::getenv("ORVANTA_BENCH_SERVER_DIR");
  if (!dir || !*dir) return total;
  // One list serves both kinds of server, since a pid file that is not there is skipped.
  for (const char* name : {"/server.pid", "/pipewire.pid", "/wireplumber.pid"}) {
    std::FILE* f = std::fopen((std::string(dir) + name).c_str(), "r");
    if (!f) continue;
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) == 1 && pid > 0) {
      const Usage u = UsageOf(pid);
      total.cpuSeconds += u.cpuSeconds;
      total.wakeups += u.wakeups;
    }
    std::fclose(f);
  }
  return total;
}

std::vector<std::string> ServersFor(const std::string& flag) {
  if (flag == "both") return {"pulseaudio", "pipewire"};
  if (flag == "pulseaudio" || flag == "pipewire" || flag == "current") return {flag};
  return {};
}

SoundServer::SoundServer(std::string kind) : kind_(std::move(kind)) {
  // Copies the text, since a later setenv may invalidate getenv's pointer; the flag tells an empty
  // variable from an unset one.
  if (const char* s = std::getenv("PULSE_SERVER")) oldServer_ = s, hadServer_ = true;
  if (const char* d = std::getenv("PIPEWIRE_RUNTIME_DIR")) oldNative_ = d, hadNative_ = true;
}

SoundServer::~SoundServer() {
  if (started_) RunScript(kind_, dir_, "stop", nullptr);
  if (hadServer_) setenv("PULSE_SERVER", oldServer_.c_str(), 1);
  else unsetenv("PULSE_SERVER");
  if (started_) unsetenv("ORVANTA_BENCH_SERVER_DIR");
  if (hadNative_) setenv("PIPEWIRE_RUNTIME_DIR", oldNative_.c_str(), 1);
  else unsetenv("PIPEWIRE_RUNTIME_DIR");
}

bool SoundServer::Start(std::string& why) {
  // With started_ left false, Kill, StartAgain and the destructor's stop do nothing to a server
  // that was already running.
  if (kind_ == "current") return true;
  char pattern[] = "/tmp/orvanta-bench-server-XXXXXX";
  if (!mkdtemp(pattern)) {
    why = "cannot make a folder for the server";
    return false;
  }
  dir_ = pattern;
  std::string output;
  // Set before the script runs, so that the destructor also calls stop after a start that failed
  // halfway.
  started_ = true;
  // A failed script and a missing export both end as an empty address, hence one error path.
  const std::string address = RunScript(kind_, dir_, "start", &output) == 0 ? ExportedValue(output, "PULSE_SERVER") : "";
  if (address.empty()) {
    why = "the private " + kind_ + " server did not start (" + Script(kind_) + ")";
    return false;
  }
  setenv("PULSE_SERVER", address.c_str(), 1);
  setenv("ORVANTA_SOUND_SERVER", kind_.c_str(), 1);
  setenv("ORVANTA_BENCH_SERVER_DIR", dir_.c_str(), 1);
  // A PipeWire server's native socket, for the pipewire backend.
  const std::string native = ExportedValue(output, "PIPEWIRE_RUNTIME_DIR");
  if (!native.empty()) setenv("PIPEWIRE_RUNTIME_DIR", native.c_str(), 1);
  return true;
}

void SoundServer::Kill() {
  // started_ stays true after the kill, which lets StartAgain run and the destructor still call
  // stop.
  if (!started_) return;
  if (std::FILE* f = std::fopen((dir_ + "/server.pid").c_str(), "r")) {
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) == 1 && pid > 0) kill(pid, SIGKILL);
    std::fclose(f);
  }
}

// The variables from the first Start stay in force, so the script's output is not read again.
bool SoundServer::StartAgain() { return started_ && RunScript(kind_, dir_, "start", nullptr) == 0; }

}  // namespace bench_support
