#include "orvanta.h"

namespace orvanta {

TOrvantaOut::TOrvantaOut(TComponent* owner) : TComponent(owner) {}
TOrvantaOut::~TOrvantaOut() = default;
bool TOrvantaOut::Open() { return false; }
bool TOrvantaOut::Play(const char*, std::int32_t) { return false; }
void TOrvantaOut::Close() {}
bool TOrvantaOut::ReleaseBuffer(platform::WAVEHDR*) { return false; }
void TOrvantaOut::SetChannels(std::int32_t) {}
void TOrvantaOut::SetSamples(std::int32_t) {}
void TOrvantaOut::SetSampleBits(std::int32_t) {}
void TOrvantaOut::SetDevice(TOVDev) {}
int TOrvantaOut::QueuedCount() const { return 0; }
void TOrvantaOut::WndProc(TMessage&) {}

}  // namespace orvanta
