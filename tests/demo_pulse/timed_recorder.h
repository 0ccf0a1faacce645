// Records a PulseAudio source with pacat (8-bit unsigned, 11025 Hz, mono)
// and notes when each block arrived, so that two recordings can be put on
// one time line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/x11_session.h"

namespace demo_pulse {

constexpr int kRate = 11025;

class TimedRecorder {
 public:
  // `env` goes to pacat (PULSE_SERVER); `fifoDir` holds the pipe it writes to.
  TimedRecorder(const std::string& source, const std::map<std::string, std::string>& env,
                const std::string& fifoDir);
  ~TimedRecorder();
  TimedRecorder(const TimedRecorder&) = delete;
  TimedRecorder& operator=(const TimedRecorder&) = delete;

  // Ends pacat and answers everything recorded.
  std::vector<std::uint8_t> Stop();
  // What is recorded so far.
  std::vector<std::uint8_t> Bytes() const;
  // The steady-clock time of the first recorded sample, in seconds: the
  // earliest that the arrivals allow (a block cannot arrive before its last
  // sample was captured; the least delayed block tells most).
  double FirstSampleTime() const;

 private:
  void Read();

  std::string fifo_;
  std::unique_ptr<xtest::Process> pacat_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::uint8_t> bytes_;
  double firstSample_ = 1e300;
};

// Seconds on the steady clock.
double Now();

}  // namespace demo_pulse
