/*
 * Builds the tables through which form descriptions create, set and read the audio components.
 * Each function fills its table on the first call, using builders that turn member functions into
 * entries, and returns the same object from then on. The registry stores the addresses of these
 * tables under their class names, and a lookup by name then leads to the factory, the properties
 * and the events. The field and handler lists stay empty, since those entries belong to forms.
 */
#include "orvanta_classes.h"

#include "published_helpers.h"

namespace toolkit {

using orvanta::TOrvantaDevices;
using orvanta::TOrvantaIn;
using orvanta::TOrvantaOut;
using orvanta::TOVDev;

namespace {

// The position in this list is the enumeration value: wvDevice0 is passed to the setter as 1 and
// wvDevice9 as 10. Inserting or reordering names would change the device a description selects.
// The tables copy the list when they are first built, so they must not be requested from another
// file's static initialiser, when this list may not exist yet.
const std::vector<std::string> kDevices = {"wvMapper",  "wvDevice0", "wvDevice1", "wvDevice2",
                                           "wvDevice3", "wvDevice4", "wvDevice5", "wvDevice6",
                                           "wvDevice7", "wvDevice8", "wvDevice9"};

// Position counts here too: sfInteger is passed as 0 and sfFloat as 1.
const std::vector<std::string> kSampleFormats = {"sfInteger", "sfFloat"};

// A parent with a name and nothing else. It ends the upward search and lets
// InheritsFrom("TComponent") succeed, without giving the audio components the position and size
// entries of controls.
TClassInfo ComponentClass() { return TClassInfo{"TComponent", nullptr, {}, {}, {}, {}, {}}; }

}  // namespace

const TClassInfo& OrvantaInClassInfo() {
  // Static and declared before info, because info keeps its address as parent; an automatic
  // variable would leave that pointer dangling after the first call. Each table function has its
  // own copy, so compare ancestry by name, as InheritsFrom does, and not by parent address.
  static const TClassInfo component = ComponentClass();
  // The typed defaults matter: the builder deduces one type from default, getter and setter, and a
  // mismatch does not compile. DroppedBytes therefore has a std::int64_t default. The bounds are
  // data for whoever calls the setter: MaxBuffers admits 1 to 9 and BufferSize 16 or more, while
  // channels, samples and SampleBits span the whole 32-bit range, so this table excludes no 32-bit
  // value for them.
  static const TClassInfo info{
      "TOrvantaIn",
      &component,
      [](TComponent* owner) -> TComponent* { return new TOrvantaIn(owner); },
      {
          IntegerProperty("channels", std::int32_t{1}, &TOrvantaIn::channels, &TOrvantaIn::SetChannels, INT32_MIN, INT32_MAX),
          IntegerProperty("samples", std::int32_t{8000}, &TOrvantaIn::samples, &TOrvantaIn::SetSamples, INT32_MIN, INT32_MAX),
          IntegerProperty("SampleBits", std::int32_t{8}, &TOrvantaIn::SampleBits, &TOrvantaIn::SetSampleBits, INT32_MIN, INT32_MAX),
          IntegerProperty("MaxBuffers", orvanta::TOVIBuffers{2}, &TOrvantaIn::MaxBuffers, &TOrvantaIn::SetMaxBuffers, 1, 9),
          IntegerProperty("BufferSize", orvanta::TOVIBufferSize{2048}, &TOrvantaIn::BufferSize, &TOrvantaIn::SetBufferSize, 16, INT32_MAX),
          EnumProperty("device", kDevices, orvanta::wvMapper, &TOrvantaIn::device, &TOrvantaIn::SetDevice),
          ReadOnlyIntegerProperty("DeviceID", std::int32_t{0}, &TOrvantaIn::DeviceID),
          ReadOnlyIntegerProperty("DroppedBytes", std::int64_t{0}, &TOrvantaIn::DroppedBytes),
          ReadOnlyIntegerProperty("StreamPosition", std::int64_t{0}, &TOrvantaIn::StreamPosition),
          // The sample format, and how many bits of SampleBits are valid (0: all).
          EnumProperty("SampleFormat", kSampleFormats, orvanta::sfInteger, &TOrvantaIn::SampleFormat, &TOrvantaIn::SetSampleFormat),
          IntegerProperty("ValidBits", std::int32_t{0}, &TOrvantaIn::ValidBits, &TOrvantaIn::SetValidBits, INT32_MIN, INT32_MAX),
          // The device by name (over `device` when set), the one serving
          // now, and how long a lost one is awaited (milliseconds).
          StringProperty("DeviceName", "", &TOrvantaIn::DeviceName, &TOrvantaIn::SetDeviceName),
          ReadOnlyStringProperty("ServingDevice", &TOrvantaIn::ServingDevice),
          IntegerProperty("RecoveryTime", orvanta::kDefaultRecoveryTime, &TOrvantaIn::RecoveryTime, &TOrvantaIn::SetRecoveryTime, INT32_MIN, INT32_MAX),
      },
      {
          EventProperty("OnOpen", "TNotifyEvent", &TOrvantaIn::OnOpen, &TOrvantaIn::SetOnOpen),
          EventProperty("OnData", "TOVDataEvent", &TOrvantaIn::OnData, &TOrvantaIn::SetOnData),
          EventProperty("OnClose", "TNotifyEvent", &TOrvantaIn::OnClose, &TOrvantaIn::SetOnClose),
          EventProperty("OnError", "TOVErrorEvent", &TOrvantaIn::OnError, &TOrvantaIn::SetOnError),
          EventProperty("OnDeviceChange", "TOVDeviceEvent", &TOrvantaIn::OnDeviceChange, &TOrvantaIn::SetOnDeviceChange),
      },
      {},
      {}};
  return info;
}

// This table has no MaxBuffers or BufferSize, so FindProperty returns null for them here. OnDone
// stands where the input table has OnData, and its type is TNotifyEvent, so a handler written for
// TOVDataEvent does not fit it.
const TClassInfo& OrvantaOutClassInfo() {
  static const TClassInfo component = ComponentClass();
  static const TClassInfo info{
      "TOrvantaOut",
      &component,
      [](TComponent* owner) -> TComponent* { return new TOrvantaOut(owner); },
      {
          IntegerProperty("channels", std::int32_t{1}, &TOrvantaOut::channels, &TOrvantaOut::SetChannels, INT32_MIN, INT32_MAX),
          IntegerProperty("samples", std::int32_t{8000}, &TOrvantaOut::samples, &TOrvantaOut::SetSamples, INT32_MIN, INT32_MAX),
          IntegerProperty("SampleBits", std::int32_t{8}, &TOrvantaOut::SampleBits, &TOrvantaOut::SetSampleBits, INT32_MIN, INT32_MAX),
          EnumProperty("device", kDevices, orvanta::wvMapper, &TOrvantaOut::device, &TOrvantaOut::SetDevice),
          ReadOnlyIntegerProperty("DeviceID", std::int32_t{0}, &TOrvantaOut::DeviceID),
          ReadOnlyIntegerProperty("Underruns", std::int64_t{0}, &TOrvantaOut::Underruns),
          ReadOnlyIntegerProperty("SilenceBytes", std::int64_t{0}, &TOrvantaOut::SilenceBytes),
          // The sample format, and how many bits of SampleBits are valid (0: all).
          EnumProperty("SampleFormat", kSampleFormats, orvanta::sfInteger, &TOrvantaOut::SampleFormat, &TOrvantaOut::SetSampleFormat),
          IntegerProperty("ValidBits", std::int32_t{0}, &TOrvantaOut::ValidBits, &TOrvantaOut::SetValidBits, INT32_MIN, INT32_MAX),
          // The device by name (over `device` when set), the one serving
          // now, and how long a lost one is awaited (milliseconds).
          StringProperty("DeviceName", "", &TOrvantaOut::DeviceName, &TOrvantaOut::SetDeviceName),
          ReadOnlyStringProperty("ServingDevice", &TOrvantaOut::ServingDevice),
          IntegerProperty("RecoveryTime", orvanta::kDefaultRecoveryTime, &TOrvantaOut::RecoveryTime, &TOrvantaOut::SetRecoveryTime, INT32_MIN, INT32_MAX),
      },
      {
          EventProperty("OnOpen", "TNotifyEvent", &TOrvantaOut::OnOpen, &TOrvantaOut::SetOnOpen),
          EventProperty("OnDone", "TNotifyEvent", &TOrvantaOut::OnDone, &TOrvantaOut::SetOnDone),
          EventProperty("OnClose", "TNotifyEvent", &TOrvantaOut::OnClose, &TOrvantaOut::SetOnClose),
          EventProperty("OnError", "TOVErrorEvent", &TOrvantaOut::OnError, &TOrvantaOut::SetOnError),
          EventProperty("OnDeviceChange", "TOVDeviceEvent", &TOrvantaOut::OnDeviceChange, &TOrvantaOut::SetOnDeviceChange),
      },
      {},
      {}};
  return info;
}

const TClassInfo& OrvantaDevicesClassInfo() {
  static const TClassInfo component = ComponentClass();
  // The default recorded for Active is only data: no entry applies it, so it has to agree with
  // what the constructor sets.
  static const TClassInfo info{
      "TOrvantaDevices",
      &component,
      [](TComponent* owner) -> TComponent* { return new TOrvantaDevices(owner); },
      {
          BooleanProperty("Active", false, &TOrvantaDevices::Active, &TOrvantaDevices::SetActive),
      },
      {
          EventProperty("OnChange", "TOVDeviceChangeEvent", &TOrvantaDevices::OnChange, &TOrvantaDevices::SetOnChange),
      },
      {},
      {}};
  return info;
}

}  // namespace toolkit
