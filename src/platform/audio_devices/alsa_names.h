// The devices the alsa backend lists: libasound's PCM name hints, narrowed
// to one entry per hardware device.
//
// The rule: "default" (when the configuration gives it a hint) comes first
// and is the default; then one entry per "plughw:CARD=<id>,DEV=<n>" hint, in
// the order libasound gives them (cards by index, then devices by number).
// Where the configuration shares that device among programs, the entry is
// its sharing name instead, "dmix:CARD=<id>,DEV=<n>" for output and
// "dsnoop:CARD=<id>,DEV=<n>" for input, so that two programs can play at
// once; the plug layer in front converts what it cannot take. The CARD=<id>
// form keeps the name when cards are numbered anew. Other aliases of the
// same hardware (hw, sysdefault, front, surround*, hdmi, ...) and plugins
// that are no hardware (null, pulse, jack, ...) are left out: "default" is
// the way to them.
#pragma once

#include <string>
#include <vector>

#include "../audio_backend.h"

namespace platform::audio::alsa {

struct PcmName {
  std::string name;         // what snd_pcm_open takes
  std::string description;  // the hint's first line
  bool isDefault = false;
};

// One of libasound's name hints.
struct Hint {
  std::string name;
  std::string ioid;  // "Input", "Output"; empty: both ways
  std::string description;
};

// The rule above, over the hints in libasound's order.
std::vector<PcmName> ChooseListed(const std::vector<Hint>& hints, Direction direction);
// The hint's description as one line: its lines joined by ", " ("HDA Intel
// PCH, ALC3246 Analog, Hardware device with all software conversions").
std::string OneLine(const std::string& desc);

// The listed devices of a direction, in their numbered order.
std::vector<PcmName> ListPcms(Direction direction);

}  // namespace platform::audio::alsa
