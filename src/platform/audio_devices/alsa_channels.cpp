/*
 * Maps the channels of interleaved frames between the order of dwChannelMask's bits and the order
 * an ALSA device uses. ChooseChannelOrder offers the device our map first, and only when that is
 * refused builds a ChannelOrder from the map the device tells, or from a customary one. Permute
 * then moves the samples of each frame in place, in either direction, by one slot table. Where the
 * two orders cannot be matched one to one, the bytes pass through unchanged.
 */
#include "alsa_channels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform::audio::alsa {
namespace {

// The ALSA position of each dwChannelMask bit, from SPEAKER_FRONT_LEFT up.
constexpr unsigned kPositionOfBit[] = {
    SND_CHMAP_FL,  SND_CHMAP_FR,  SND_CHMAP_FC,  SND_CHMAP_LFE, SND_CHMAP_RL,  SND_CHMAP_RR,
    SND_CHMAP_FLC, SND_CHMAP_FRC, SND_CHMAP_RC,  SND_CHMAP_SL,  SND_CHMAP_SR,  SND_CHMAP_TC,
    SND_CHMAP_TFL, SND_CHMAP_TFC, SND_CHMAP_TFR, SND_CHMAP_TRL, SND_CHMAP_TRC, SND_CHMAP_TRR,
};
constexpr unsigned kBits = sizeof kPositionOfBit / sizeof kPositionOfBit[0];

// SND_CHMAP_MONO counts as unknown here too, as it names no speaker to match; one such entry
// rejects the whole list.
bool Known(const std::vector<unsigned>& positions) {
  return !positions.empty() && std::none_of(positions.begin(), positions.end(), [](unsigned p) {
    return p == SND_CHMAP_UNKNOWN || p == SND_CHMAP_NA || p == SND_CHMAP_MONO;
  });
}

// A position without a partner answers itself, so the constructor's second search for it fails
// like the first.
unsigned Partner(unsigned position) {
  switch (position) {
    case SND_CHMAP_RL: return SND_CHMAP_SL;
    case SND_CHMAP_RR: return SND_CHMAP_SR;
    case SND_CHMAP_SL: return SND_CHMAP_RL;
    case SND_CHMAP_SR: return SND_CHMAP_RR;
    default: return position;
  }
}

}  // namespace

ChannelOrder::ChannelOrder(const std::vector<unsigned>& ours, const std::vector<unsigned>& device,
                           std::size_t sampleBytes)
    : channels_(ours.size()), sampleBytes_(sampleBytes) {
  if (ours.size() != device.size() || ours.size() > kMostChannels || !Known(ours) || !Known(device)) return;
  bool moved = false;
  for (std::size_t c = 0; c < ours.size(); ++c) {
    auto at = std::find(device.begin(), device.end(), ours[c]);
    // Back and side speakers stand in for each other where a device has
    // only one pair (5.1 is either).
    if (at == device.end() && std::find(ours.begin(), ours.end(), Partner(ours[c])) == ours.end())
      at = std::find(device.begin(), device.end(), Partner(ours[c]));
    if (at == device.end()) return;  // a speaker the device lacks: as it is
    // slot_[c] is the device's index for our channel c: FL FR FC LFE RL RR against a device's FL
    // FR RL RR FC LFE gives 0 1 4 5 2 3.
    slot_[c] = static_cast<std::uint8_t>(at - device.begin());
    moved = moved || slot_[c] != c;
  }
  // Two of our channels on one speaker would lose one: as it is.
  for (std::size_t c = 0; c < ours.size(); ++c)
    for (std::size_t d = c + 1; d < ours.size(); ++d)
      if (slot_[c] == slot_[d]) return;
  // Set only after every check has passed; equal orders leave it false, and Permute returns at
  // once.
  reorders_ = moved;
}

void ChannelOrder::ToDevice(std::uint8_t* data, std::size_t frames) const { Permute(data, frames, true); }
void ChannelOrder::FromDevice(std::uint8_t* data, std::size_t frames) const { Permute(data, frames, false); }

void ChannelOrder::Permute(std::uint8_t* data, std::size_t frames, bool toDevice) const {
  if (!reorders_) return;
  const std::size_t frameBytes = channels_ * sampleBytes_;
  std::uint8_t frame[kMostChannels * 4];
  for (std::size_t f = 0; f < frames; ++f, data += frameBytes) {
    // The frame is rewritten in place, so without this copy a moved sample would overwrite one not
    // yet read.
    std::memcpy(frame, data, frameBytes);
    for (std::size_t c = 0; c < channels_; ++c) {
      const std::size_t ours = c * sampleBytes_, theirs = slot_[c] * sampleBytes_;
      std::memcpy(data + (toDevice ? theirs : ours), frame + (toDevice ? ours : theirs), sampleBytes_);
    }
  }
}

std::vector<unsigned> PositionsOf(const WAVEFORMATEXTENSIBLE& format) {
  const unsigned channels = format.Format.nChannels;
  std::uint32_t mask = format.dwChannelMask;
  // Without a mask the lowest bits are taken, 6 channels giving 0x3F; a shift by 32 would be
  // undefined, hence the test.
  if (mask == 0) mask = channels >= 32 ? ~0u : (1u << channels) - 1;
  std::vector<unsigned> positions;
  for (unsigned bit = 0; bit < 32 && positions.size() < channels; ++bit) {
    if (!(mask & (1u << bit))) continue;
    // A bit beyond the table still takes its place, so that later channels keep their index.
    positions.push_back(bit < kBits ? kPositionOfBit[bit] : unsigned{SND_CHMAP_UNKNOWN});
  }
  // A mask with too few bits is padded with unknowns, which Known rejects: no reorder.
  positions.resize(channels, SND_CHMAP_UNKNOWN);
  return positions;
}

std::vector<unsigned> CustomaryPositions(unsigned channels) {
  static const std::vector<unsigned> kEight = {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL,  SND_CHMAP_RR,
                                               SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_SL, SND_CHMAP_SR};
  switch (channels) {
    case 1: return {SND_CHMAP_MONO};
    case 2: return {SND_CHMAP_FL, SND_CHMAP_FR};
    case 3: return {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_LFE};
    // Smaller layouts are prefixes of the eight: 4 ends at RR, 6 at LFE. Seven channels fall to
    // the default and stay unordered.
    case 4: case 5: case 6: case 8: return {kEight.begin(), kEight.begin() + channels};
    default: return std::vector<unsigned>(channels, SND_CHMAP_UNKNOWN);
  }
}

ChannelOrder ChooseChannelOrder(snd_pcm_t* pcm, const WAVEFORMATEXTENSIBLE& format) {
  const unsigned channels = format.Format.nChannels;
  if (channels <= 2 || channels > ChannelOrder::kMostChannels) return {};
  const std::vector<unsigned> ours = PositionsOf(format);
  const std::size_t sampleBytes = format.Format.nBlockAlign / channels;
  // A device that takes our map as it is needs no reorder.
  // The map's layout: its channel count, then one position a channel.
  std::vector<unsigned> wanted{channels};
  wanted.insert(wanted.end(), ours.begin(), ours.end());
  if (snd_pcm_set_chmap(pcm, reinterpret_cast<const snd_pcm_chmap_t*>(wanted.data())) == 0) return {};
  std::vector<unsigned> device = CustomaryPositions(channels);
  if (snd_pcm_chmap_t* map = snd_pcm_get_chmap(pcm)) {
    if (map->channels == channels) {
      std::vector<unsigned> told(map->pos, map->pos + channels);
      // The bits above the position are flags, which would defeat the comparison with ours.
      for (unsigned& p : told) p &= SND_CHMAP_POSITION_MASK;
      if (Known(told)) device = told;
    }
    // snd_pcm_get_chmap allocates the map and leaves it to the caller to free.
    std::free(map);
  }
  return ChannelOrder(ours, device, sampleBytes);
}

}  // namespace platform::audio::alsa
