/*
 * Turns libasound's PCM hints into the short device list for one direction. ListPcms copies the
 * hints into plain structs and frees libasound's own, then ChooseListed picks from the copies.
 * That choice makes no libasound call and depends only on the hints passed in.
 */
#include "alsa_names.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>

#include "alsa_messages.h"

namespace platform::audio::alsa {
namespace {

// The hint's value (freed here); empty when it has none.
std::string TakeHint(void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (!value) return {};
  std::string text = value;
  std::free(value);
  return text;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<PcmName> ChooseListed(const std::vector<Hint>& hints, Direction direction) {
  const char* wanted = direction == Direction::Input ? "Input" : "Output";
  const std::string sharing = direction == Direction::Input ? "dsnoop:" : "dmix:";
  std::vector<PcmName> list;
  for (const Hint& h : hints) {
    if (!h.ioid.empty() && h.ioid != wanted) continue;
    if (h.name == "default") {
      list.insert(list.begin(), PcmName{h.name, OneLine(h.description), true});
      continue;
    }
    if (!StartsWith(h.name, "plughw:CARD=")) continue;
    // Position 7 is just past "plughw:", so for output "plughw:CARD=PCH,DEV=0" becomes
    // "dmix:CARD=PCH,DEV=0".
    const std::string shared = sharing + h.name.substr(7);  // the "CARD=...,DEV=..." part
    // Searches the whole list, as the sharing name may come before or after this hint.
    const auto share = std::find_if(hints.begin(), hints.end(), [&](const Hint& s) {
      return s.name == shared && (s.ioid.empty() || s.ioid == wanted);
    });
    if (share != hints.end()) list.push_back(PcmName{share->name, OneLine(share->description), false});
    else list.push_back(PcmName{h.name, OneLine(h.description), false});
  }
  return list;
}

std::string OneLine(const std::string& desc) {
  std::string line;
  std::size_t from = 0;
  // The last line sets from to size + 1, which ends the loop, also for an empty text. Empty lines
  // add no separator: "A\n\nB" gives "A, B".
  while (from <= desc.size()) {
    std::size_t end = desc.find('\n', from);
    if (end == std::string::npos) end = desc.size();
    if (end > from) line += (line.empty() ? "" : ", ") + desc.substr(from, end - from);
    from = end + 1;
  }
  return line;
}

std::vector<PcmName> ListPcms(Direction direction) {
  std::vector<PcmName> list;
  void** hints = nullptr;
  {
    MessageCollector quiet;  // a broken configuration lists nothing, without a word per call
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return list;
  }
  std::vector<Hint> all;
  // A null pointer ends the array. The texts are copied here because the hints are freed next.
  for (void** h = hints; *h; ++h) all.push_back({TakeHint(*h, "NAME"), TakeHint(*h, "IOID"), TakeHint(*h, "DESC")});
  snd_device_name_free_hint(hints);
  return ChooseListed(all, direction);
}

}  // namespace platform::audio::alsa
