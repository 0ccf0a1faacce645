// The order of a stream's channels on an ALSA device. Our frames carry
// their channels in the order of dwChannelMask's bits (front left, front
// right, front centre, LFE, back left, back right, ...); ALSA's own order for
// the same speakers differs from the third channel on (5.1 is front left,
// front right, rear left, rear right, centre, LFE), so without a reorder
// the centre would play from the rear. A device that takes our map needs
// none; otherwise each frame is reordered on its way, in place.
#pragma once

#include <alsa/asoundlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../audio_service.h"

namespace platform::audio::alsa {

class ChannelOrder {
 public:
  static constexpr std::size_t kMostChannels = 8;

  // No reorder: as the device's channels come.
  ChannelOrder() = default;
  // `ours` and `device` are ALSA positions (SND_CHMAP_*), one per channel.
  // Where the device lacks one of our positions, or its map says nothing,
  // the order stays as it is.
  ChannelOrder(const std::vector<unsigned>& ours, const std::vector<unsigned>& device, std::size_t sampleBytes);

  bool Reorders() const { return reorders_; }
  // Where our channel `c` sits in the device's frame.
  std::size_t DeviceChannel(std::size_t c) const { return reorders_ ? slot_[c] : c; }
  // In place, `frames` whole frames: our order to the device's (playback)
  // and back (capture).
  void ToDevice(std::uint8_t* data, std::size_t frames) const;
  void FromDevice(std::uint8_t* data, std::size_t frames) const;

 private:
  void Permute(std::uint8_t* data, std::size_t frames, bool toDevice) const;

  bool reorders_ = false;
  std::size_t channels_ = 0;
  std::size_t sampleBytes_ = 0;
  std::array<std::uint8_t, kMostChannels> slot_{};
};

// The ALSA positions of the format's channels (from dwChannelMask; with no
// mask, as many of its positions as there are channels, from the first).
std::vector<unsigned> PositionsOf(const WAVEFORMATEXTENSIBLE& format);
// ALSA's customary order for `channels` when a device says nothing of its
// own (what the plug layer and most drivers assume).
std::vector<unsigned> CustomaryPositions(unsigned channels);

// After the hardware parameters are set: asks the device for our map and,
// where it keeps its own, learns it.
ChannelOrder ChooseChannelOrder(snd_pcm_t* pcm, const WAVEFORMATEXTENSIBLE& format);

}  // namespace platform::audio::alsa
