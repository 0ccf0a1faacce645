/*
 * Reduces a plain or extensible format record to one small set of facts, and judges, names and
 * widens the format from those. Read does the reduction and accepts any record, even one that will
 * be refused, because the refusal text names the format too. FormatRefusal must come back empty
 * before WidenFormat's result means anything.
 */
#include "audio_format.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

constexpr std::uint32_t kMaxRate = 384000;
constexpr unsigned kMaxChannels = 8;
// SPEAKER_FRONT_LEFT up to SPEAKER_TOP_BACK_RIGHT: the positions that exist.
constexpr std::uint32_t kKnownSpeakers = 0x3FFFF;

// The parts of a record that decide what it carries, from either record.
struct Fields {
  bool known = false;      // PCM or float, in a record that is whole
  bool extensible = false;
  bool isFloat = false;
  unsigned bits = 0;       // the container
  unsigned valid = 0;
  std::uint32_t mask = 0;
};

// Starts from what a plain record implies, all bits valid and the default mask, then lets a whole
// extensible record override it. One cut short leaves both known and extensible false, which is
// how FormatName and FormatRefusal recognise it.
Fields Read(const WAVEFORMATEX& f) {
  Fields r;
  r.bits = r.valid = f.wBitsPerSample;
  r.mask = DefaultChannelMask(f.nChannels);
  if (f.wFormatTag == WAVE_FORMAT_PCM || f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    r.known = true;
    r.isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  } else if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
             std::size_t{f.cbSize} >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    // The caller's record holds cbSize more bytes after Format.
    WAVEFORMATEXTENSIBLE x;
    // Copies past the end of f, so a caller that sets cbSize to 22 or more must really own those
    // bytes.
    std::memcpy(&x, &f, sizeof x);
    r.extensible = true;
    r.isFloat = SameGuid(x.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    r.known = r.isFloat || SameGuid(x.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    r.valid = x.Samples.wValidBitsPerSample;
    r.mask = x.dwChannelMask;
  }
  return r;
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string Why(const WAVEFORMATEX& f, const std::string& reason) { return FormatName(f) + ": " + reason; }

}  // namespace

std::uint32_t DefaultChannelMask(unsigned channels) {
  constexpr std::uint32_t FL = SPEAKER_FRONT_LEFT, FR = SPEAKER_FRONT_RIGHT, FC = SPEAKER_FRONT_CENTER,
                          LFE = SPEAKER_LOW_FREQUENCY, BL = SPEAKER_BACK_LEFT, BR = SPEAKER_BACK_RIGHT,
                          BC = SPEAKER_BACK_CENTER, SL = SPEAKER_SIDE_LEFT, SR = SPEAKER_SIDE_RIGHT;
  constexpr std::uint32_t masks[] = {0,
                                     FC,
                                     FL | FR,
                                     FL | FR | FC,
                                     FL | FR | BL | BR,
                                     FL | FR | FC | BL | BR,
                                     FL | FR | FC | LFE | BL | BR,
                                     FL | FR | FC | LFE | BC | SL | SR,
                                     FL | FR | FC | LFE | BL | BR | SL | SR};
  // The index is the channel count, so the table needs kMaxChannels + 1 entries. Read calls this
  // before the count is checked, and the guard keeps a count of 9 or more from reading past the
  // table.
  return channels <= kMaxChannels ? masks[channels] : 0;
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::string FormatName(const WAVEFORMATEX& f) {
  const Fields r = Read(f);
  std::string name;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && !r.extensible)
    name = "an extensible record cut short";
  else if (!r.known && r.extensible)
    name = "an extensible record of an unknown sub-format";
  else if (!r.known)
    name = "format tag " + Hex(f.wFormatTag, 4);
  else if (r.isFloat)
    name = std::to_string(r.bits) + "-bit float";
  else if (r.valid != r.bits)
    name = std::to_string(r.valid) + "-bit PCM in " + std::to_string(r.bits) + "-bit containers";
  else
    name = std::to_string(r.bits) + "-bit PCM";
  name += ", " + std::to_string(f.nChannels) + (f.nChannels == 1 ? " channel, " : " channels, ");
  return name + std::to_string(f.nSamplesPerSec) + " Hz";
}

// The order of the checks matters: each may rely on the earlier ones, and the first that fails
// gives the reason.
std::string FormatRefusal(const WAVEFORMATEX& f) {
  const Fields r = Read(f);
  // Tested before known, which is false here too and would give the wrong reason.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && !r.extensible)
    return Why(f, "cbSize " + std::to_string(f.cbSize) + ", where the extensible record needs 22");
  if (!r.known) return Why(f, "neither PCM nor IEEE float");
  if (f.nChannels == 0) return Why(f, "no channels");
  if (f.nChannels > kMaxChannels) return Why(f, "more than 8 channels");
  if (f.nSamplesPerSec < 1 || f.nSamplesPerSec > kMaxRate) return Why(f, "the rate must be 1 to 384000 Hz");
  if (r.isFloat && r.bits != 32) return Why(f, "only 32-bit float is carried");
  if (r.isFloat && r.valid != 32) return Why(f, "32-bit float uses all 32 bits");
  if (!r.isFloat && r.bits != 8 && r.bits != 16 && r.bits != 24 && r.bits != 32)
    return Why(f, "samples must be 8, 16, 24 or 32 bits");
  // Plain records pass, as Read sets valid equal to bits. In an extensible one, 24 valid bits in
  // 32 pass, while 0 or 33 are refused.
  if (!r.isFloat && (r.valid < 1 || r.valid > r.bits))
    return Why(f, std::to_string(r.valid) + " valid bits in a " + std::to_string(r.bits) + "-bit container");
  // Plain 24-bit stereo stops here, though the same samples in an extensible record go on.
  const bool plainFits = f.nChannels <= 2 && (r.isFloat ? r.bits == 32 : r.bits == 8 || r.bits == 16);
  if (!r.extensible && !plainFits) return Why(f, "this format needs the extensible record (WAVE_FORMAT_EXTENSIBLE)");
  // Six channels of 24 bits make 6 * 24 / 8 = 18 bytes a frame, and at 48000 Hz a byte rate of
  // 864000. The limits checked above keep that product at 32 * 384000 at most, well inside 32
  // bits.
  const unsigned align = f.nChannels * r.bits / 8;
  if (f.nBlockAlign != align)
    return Why(f, "block alignment " + std::to_string(f.nBlockAlign) + " where a frame is " + std::to_string(align) +
                      " bytes");
  if (f.nAvgBytesPerSec != align * f.nSamplesPerSec)
    return Why(f, "byte rate " + std::to_string(f.nAvgBytesPerSec) + " where it is " +
                      std::to_string(align * f.nSamplesPerSec));
  if (r.mask & ~kKnownSpeakers) return Why(f, "channel mask " + Hex(r.mask, 8) + " names unknown speakers");
  // A zero mask assigns no positions and is accepted with any carried channel count. Otherwise
  // each channel needs one bit: 5.1 sets six bits, so it fits six channels only.
  if (r.mask != 0 && static_cast<unsigned>(std::popcount(r.mask)) != f.nChannels)
    return Why(f, "channel mask " + Hex(r.mask, 8) + " names " + std::to_string(std::popcount(r.mask)) +
                      " speakers for " + std::to_string(f.nChannels) + " channels");
  return {};
}

// Expects a format that FormatRefusal accepts; an unknown sub-format would come out labelled PCM.
// For a record that is already extensible, Read supplies its own valid bits and mask, so these
// survive, and a larger cbSize is cut to the standard size.
WAVEFORMATEXTENSIBLE WidenFormat(const WAVEFORMATEX& f) {
  const Fields r = Read(f);
  WAVEFORMATEXTENSIBLE x{};
  x.Format = f;
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  x.Samples.wValidBitsPerSample = static_cast<std::uint16_t>(r.valid);
  x.dwChannelMask = r.mask;
  x.SubFormat = r.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// 8-bit PCM is unsigned, so its midpoint is 128; wider PCM is signed and float rests at zero, so
// zero bytes are silent there.
std::uint8_t SilenceByte(const WAVEFORMATEXTENSIBLE& format) {
  return format.Format.wBitsPerSample == 8 && !SameGuid(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? 0x80 : 0;
}

}  // namespace platform
