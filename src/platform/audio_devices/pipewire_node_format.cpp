/*
 * Asks a bound node for its preferred format and turns the answer into a short text. The
 * constructor binds the node and listens; OnInfo requests the format when the node's flags for it
 * change; OnParam runs the reply through FormatText and passes it on if the text is new. The bind
 * and each later request are announced through asked_, so that the owner can wait one more round
 * trip for the answer.
 */
#include "pipewire_node_format.h"

#include <spa/param/audio/format.h>
#include <spa/param/format.h>
#include <spa/pod/iter.h>

namespace platform::audio::pipewire {

namespace {

// Interleaved and planar layouts share a text. A format not listed gives null, which makes
// FormatText answer empty.
const char* SampleName(std::uint32_t format) {
  switch (format) {
    case SPA_AUDIO_FORMAT_U8:
    case SPA_AUDIO_FORMAT_U8P: return "8-bit PCM";
    case SPA_AUDIO_FORMAT_S16_LE:
    case SPA_AUDIO_FORMAT_S16P: return "16-bit PCM";
    case SPA_AUDIO_FORMAT_S24_LE:
    case SPA_AUDIO_FORMAT_S24P: return "24-bit PCM";
    case SPA_AUDIO_FORMAT_S24_32_LE:
    case SPA_AUDIO_FORMAT_S24_32P: return "24-bit PCM in 32-bit containers";
    case SPA_AUDIO_FORMAT_S32_LE:
    case SPA_AUDIO_FORMAT_S32P: return "32-bit PCM";
    case SPA_AUDIO_FORMAT_F32_LE:
    case SPA_AUDIO_FORMAT_F32P: return "32-bit float";
    case SPA_AUDIO_FORMAT_F64_LE:
    case SPA_AUDIO_FORMAT_F64P: return "64-bit float";
    default: return nullptr;
  }
}

// The value a property prefers: itself, or the default of its choice.
const spa_pod* Preferred(const spa_pod* value) {
  std::uint32_t count = 0, choice = 0;
  // A choice keeps its default first: a rate with default 48000 and range 1 to 384000 gives 48000.
  // A plain value comes back as itself, and an empty choice as null.
  const spa_pod* first = spa_pod_get_values(value, &count, &choice);
  return first && count > 0 ? first : nullptr;
}

}  // namespace

std::string FormatText(const spa_pod* format) {
  if (!format || !spa_pod_is_object_type(format, SPA_TYPE_OBJECT_Format)) return {};
  std::uint32_t mediaType = 0, subtype = 0, sample = 0;
  std::int32_t rate = 0, channels = 0;
  const auto* object = reinterpret_cast<const spa_pod_object*>(format);
  const spa_pod_prop* prop;
  // Properties are gathered first and judged after the loop, so their order does not matter. One
  // that is missing or of the wrong type leaves its zero, which the checks below turn into an
  // empty text.
  SPA_POD_OBJECT_FOREACH(object, prop) {
    const spa_pod* value = Preferred(&prop->value);
    if (!value) continue;
    switch (prop->key) {
      case SPA_FORMAT_mediaType: spa_pod_get_id(value, &mediaType); break;
      case SPA_FORMAT_mediaSubtype: spa_pod_get_id(value, &subtype); break;
      case SPA_FORMAT_AUDIO_format: spa_pod_get_id(value, &sample); break;
      case SPA_FORMAT_AUDIO_rate: spa_pod_get_int(value, &rate); break;
      case SPA_FORMAT_AUDIO_channels: spa_pod_get_int(value, &channels); break;
      default: break;
    }
  }
  const char* samples = SampleName(sample);
  if (mediaType != SPA_MEDIA_TYPE_audio || subtype != SPA_MEDIA_SUBTYPE_raw || !samples || rate <= 0 ||
      channels <= 0)
    return {};
  return std::string(samples) + ", " + std::to_string(channels) + (channels == 1 ? " channel, " : " channels, ") +
         std::to_string(rate) + " Hz";
}

NodeFormatProbe::NodeFormatProbe(pw_registry* registry, std::uint32_t id, std::function<void()> asked,
                                 std::function<void(const std::string&)> told)
    : asked_(std::move(asked)), told_(std::move(told)) {
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = OnInfo;
    e.param = OnParam;
    return e;
  }();
  proxy_ = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  // After a failed bind nothing was asked, so asked_ stays silent and the destructor has nothing
  // to undo.
  if (!proxy_) return;
  pw_node_add_listener(reinterpret_cast<pw_node*>(proxy_), &listener_, &events, this);
  // Binding alone makes the node send its info, so this already counts as a request.
  asked_();
}

NodeFormatProbe::~NodeFormatProbe() {
  if (!proxy_) return;
  spa_hook_remove(&listener_);
  pw_proxy_destroy(proxy_);
}

// The node tells its parameters each time one changes (its volume, say),
// each with a bit that flips when that one changed: its formats are asked
// for at first and again when theirs did.
void NodeFormatProbe::OnInfo(void* data, const pw_node_info* info) {
  auto* self = static_cast<NodeFormatProbe*>(data);
  if (!(info->change_mask & PW_NODE_CHANGE_MASK_PARAMS)) return;
  for (std::uint32_t i = 0; i < info->n_params; ++i) {
    const spa_param_info& p = info->params[i];
    if (p.id != SPA_PARAM_EnumFormat || !(p.flags & SPA_PARAM_INFO_READ)) continue;
    // The initial all-ones value differs from the first real flags, so the first info asks. Flags
    // 2 and then 3 ask twice; a repeated 3 does not.
    if (self->seenFlags_ == p.flags) continue;
    self->seenFlags_ = p.flags;
    // Only the first entry: the node's preferred format.
    pw_node_enum_params(reinterpret_cast<pw_node*>(self->proxy_), 0, SPA_PARAM_EnumFormat, 0, 1, nullptr);
    self->asked_();
  }
}

void NodeFormatProbe::OnParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                              const spa_pod* param) {
  auto* self = static_cast<NodeFormatProbe*>(data);
  if (id != SPA_PARAM_EnumFormat) return;
  const std::string format = FormatText(param);
  // Formats that read the same are not told twice. The stored text starts empty, so an unreadable
  // first format is not told either, while one that becomes unreadable later is told as empty and
  // clears the owner's copy.
  if (format == self->format_) return;
  self->format_ = format;
  self->told_(format);
}

}  // namespace platform::audio::pipewire
