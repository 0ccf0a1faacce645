#include "command_support.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/diagnostics.h"

namespace cli {
namespace {
volatile std::sig_atomic_t interruptedFlag = 0;
void OnInterrupt(int) { interruptedFlag = 1; }
}  // namespace

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvanta: %s\n", message.c_str());
  return 1;
}

void ReportEachFailureOnce() {
  platform::SetErrorSink([reasons = std::vector<std::string>()](const std::string& line) mutable {
    const auto at = line.find(" failed: ");
    if (at != std::string::npos) {
      const std::string reason = line.substr(at + 9);
      if (std::find(reasons.begin(), reasons.end(), reason) != reasons.end()) return;
      reasons.push_back(reason);
    }
    std::fprintf(stderr, "orvanta: %s\n", line.c_str());
    std::fflush(stderr);
  });
}

InterruptGuard::InterruptGuard() : previous_(std::signal(SIGINT, OnInterrupt)) {}
InterruptGuard::~InterruptGuard() { std::signal(SIGINT, previous_); }
bool InterruptGuard::interrupted() { return interruptedFlag != 0; }

bool CaptureOptions(const ParsedArgs& a, const CaptureSettings& defaults, CaptureSettings& out, std::string& error) {
  long rate, channels, bits;
  if (!IntOption(a, "rate", 1, 384000, defaults.format.rate, rate, error) ||
      !IntOption(a, "channels", 1, 2, defaults.format.channels, channels, error) ||
      !IntOption(a, "bits", 8, 16, defaults.format.bits, bits, error) ||
      !IntOption(a, "buffers", 1, 9, defaults.buffers, out.buffers, error) ||
      !IntOption(a, "buffer-size", 16, 16 * 1024 * 1024, defaults.bufferSize, out.bufferSize, error))
    return false;
  if (bits != 8 && bits != 16) {
    error = "--bits must be 8 or 16";
    return false;
  }
  const long frame = channels * bits / 8;
  if (out.bufferSize % frame != 0) {
    error = "--buffer-size must be a multiple of " + std::to_string(frame) + " bytes (one sample frame)";
    return false;
  }
  out.format = {static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits)};
  return true;
}

std::string DeviceName(orvanta::TOVDev device) {
  return device == orvanta::wvMapper ? "default" : std::to_string(device - orvanta::wvDevice0);
}

std::string OpenFailure(const char* what, orvanta::TOVDev device, const PcmFormat& f) {
  return std::string("cannot open ") + what + " device " + DeviceName(device) + " for " + std::to_string(f.rate) +
         " Hz, " + std::to_string(f.bits) + "-bit, " + std::to_string(f.channels) + " channel(s)";
}

void ApplyFormat(orvanta::TOrvantaIn& in, orvanta::TOVDev device, const CaptureSettings& s) {
  in.SetDevice(device);
  in.SetChannels(s.format.channels);
  in.SetSamples(s.format.rate);
  in.SetSampleBits(s.format.bits);
  in.SetMaxBuffers(static_cast<orvanta::TOVIBuffers>(s.buffers));
  in.SetBufferSize(static_cast<orvanta::TOVIBufferSize>(s.bufferSize));
}

void ApplyFormat(orvanta::TOrvantaOut& out, orvanta::TOVDev device, const PcmFormat& f) {
  out.SetDevice(device);
  out.SetChannels(f.channels);
  out.SetSamples(f.rate);
  out.SetSampleBits(f.bits);
}

}  // namespace cli
