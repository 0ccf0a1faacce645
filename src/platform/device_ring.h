// An input device's own buffer: what the device recorded while no header
// was queued, kept in a ring sized once at the open, like a sound card's
// buffer. When it is full the oldest bytes make room and are counted as
// lost. It holds bytes only while no header is queued, so its contents are
// always the oldest unfetched bytes of the stream, in order.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {

class DeviceRing {
 public:
  // Allocates; the device thread never does (only Keep, Front, Consume and
  // Clear run there).
  void Allocate(std::size_t capacity) {
    bytes_.assign(capacity, 0);
    Clear();
  }

  std::size_t Capacity() const { return bytes_.size(); }
  std::size_t Used() const { return used_; }
  bool Empty() const { return used_ == 0; }

  // Appends `n` bytes; answers how many of the oldest (kept before, or the
  // front of these) were overwritten to make room.
  std::uint64_t Keep(const std::uint8_t* data, std::size_t n) {
    const std::size_t capacity = bytes_.size();
    std::uint64_t dropped = 0;
    if (n >= capacity) {
      dropped = used_ + (n - capacity);
      data += n - capacity;
      n = capacity;
      start_ = used_ = 0;
    } else if (n > capacity - used_) {
      const std::size_t drop = n - (capacity - used_);
      dropped = drop;
      start_ = (start_ + drop) % capacity;
      used_ -= drop;
    }
    std::size_t at = capacity == 0 ? 0 : (start_ + used_) % capacity;
    while (n > 0) {
      const std::size_t run = std::min(n, capacity - at);
      std::memcpy(bytes_.data() + at, data, run);
      data += run;
      n -= run;
      used_ += run;
      at = 0;
    }
    CheckInvariant();
    return dropped;
  }

  // The oldest kept bytes that lie in one piece, and how many.
  const std::uint8_t* Front() const { return bytes_.data() + start_; }
  std::size_t FrontBytes() const { return std::min(used_, bytes_.size() - start_); }

  // The oldest `n` bytes (at most Used()) were fetched.
  void Consume(std::size_t n) {
    assert(n <= used_);
    used_ -= n;
    start_ = used_ == 0 ? 0 : (start_ + n) % bytes_.size();
    CheckInvariant();
  }

  void Clear() { start_ = used_ = 0; }

 private:
  void CheckInvariant() const {
    assert(used_ <= bytes_.size());
    assert(start_ < bytes_.size() || (start_ == 0 && used_ == 0));
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;  // the oldest byte kept
  std::size_t used_ = 0;
};

}  // namespace platform
