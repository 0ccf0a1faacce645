/*
 * Builds the device list from libasound's PCM hints. ListPcms walks the hints, drops those that
 * KeepsHint or the direction rules out, and puts "default" in front. Device numbers count along
 * this order, so changing it changes which device a number opens.
 */
#include "alsa_names.h"

#include <alsa/asoundlib.h>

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

}  // namespace

bool KeepsHint(const std::string& name) {
  return name == "default" || name.rfind("plughw:CARD=", 0) == 0;
}

std::string OneLine(const std::string& desc) {
  std::string line;
  std::size_t from = 0;
  while (from <= desc.size()) {
    std::size_t end = desc.find('\n', from);
    if (end == std::string::npos) end = desc.size();
    // Empty lines add nothing: "A", an empty line and "B" give "A, B".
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
  const char* wanted = direction == Direction::Input ? "Input" : "Output";
  for (void** h = hints; *h; ++h) {
    const std::string name = TakeHint(*h, "NAME");
    const std::string ioid = TakeHint(*h, "IOID");  // none: both ways
    if (!KeepsHint(name) || (!ioid.empty() && ioid != wanted)) continue;
    PcmName entry{name, OneLine(TakeHint(*h, "DESC")), name == "default"};
    if (entry.isDefault) list.insert(list.begin(), entry);
    else list.push_back(entry);
  }
  // The entries hold their own copies of the texts, so the hints can be freed before the list is
  // returned.
  snd_device_name_free_hint(hints);
  return list;
}

}  // namespace platform::audio::alsa
