// The format an audio node runs in, as PipeWire's PulseAudio side tells a
// device's sample format: the first (preferred) choice of the node's
// EnumFormat. The registry does not carry it, so each audio node is bound
// for its parameters.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform::audio::pipewire {

// "32-bit float, 2 channels, 48000 Hz" for a raw audio format; empty for
// anything else, or one that lacks its sample format, rate or channels.
std::string FormatText(const spa_pod* format);

// Binds one node and tells its format, once known and whenever it changes.
// Made, used and destroyed on the loop's thread (or with its lock held).
class NodeFormatProbe {
 public:
  // `asked`: the probe sent the daemon a request (a round trip covers its
  // answer); `told`: the node's format.
  NodeFormatProbe(pw_registry* registry, std::uint32_t id, std::function<void()> asked,
                  std::function<void(const std::string&)> told);
  ~NodeFormatProbe();
  NodeFormatProbe(const NodeFormatProbe&) = delete;
  NodeFormatProbe& operator=(const NodeFormatProbe&) = delete;

 private:
  static void OnInfo(void* data, const pw_node_info* info);
  static void OnParam(void* data, int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next,
                      const spa_pod* param);

  pw_proxy* proxy_ = nullptr;
  spa_hook listener_{};
  std::function<void()> asked_;
  std::function<void(const std::string&)> told_;
  std::string format_;
  std::uint32_t seenFlags_ = ~0u;  // the EnumFormat's flags when last asked for
};

}  // namespace platform::audio::pipewire
