#include "timed_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace demo_pulse {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TimedRecorder::TimedRecorder(const std::string& source, const std::map<std::string, std::string>& env,
                             const std::string& fifoDir)
    : fifo_(fifoDir + "orvanta-demo-pulse-" + std::to_string(getpid()) + "-" + source + ".fifo") {
  unlink(fifo_.c_str());
  if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_ + " failed");
  // Opened before pacat starts, without blocking: pacat's open of the
  // writing end then returns at once.
  const int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + fifo_);
  pacat_ = std::make_unique<xtest::Process>(
      std::vector<std::string>{"pacat", "--record", "--raw", "--device=" + source, "--format=u8",
                               "--rate=" + std::to_string(kRate), "--channels=1", "--latency-msec=20",
                               "--client-name=orvanta-demo-pulse-test", fifo_},
      env);
  reader_ = std::thread([this, fd] {
    std::uint8_t chunk[4096];
    std::size_t total = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        std::lock_guard<std::mutex> g(lock_);
        bytes_.insert(bytes_.end(), chunk, chunk + n);
        firstSample_ = std::min(firstSample_, Now() - static_cast<double>(total) / kRate);
        continue;
      }
      // Nothing to read: before pacat opens its end, after it closed it, or
      // between blocks. Only Stop ends the loop, once pacat is gone.
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (stopping_) break;
      // With no writer the pipe reads as ended and polls as ready at once.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
}

TimedRecorder::~TimedRecorder() { Stop(); }

std::vector<std::uint8_t> TimedRecorder::Stop() {
  if (pacat_) pacat_->Kill();
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
  unlink(fifo_.c_str());
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

std::vector<std::uint8_t> TimedRecorder::Bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

double TimedRecorder::FirstSampleTime() const {
  std::lock_guard<std::mutex> g(lock_);
  return firstSample_;
}

}  // namespace demo_pulse
