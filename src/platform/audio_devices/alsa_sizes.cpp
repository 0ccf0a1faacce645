// The device's sizes from the first header: a stream opens with sizes for
// any header, and once the first one is queued (an output's before it
// plays, an input's before Start) the device is set up again with periods
// that suit it (SizesFor). A device that refuses keeps what it had.
#include "alsa_stream.h"

namespace platform::audio::alsa {

void Stream::Wake() {
  {
    std::lock_guard<std::mutex> g(lock_);
    headerQueued_ = true;
    // Only while the device holds nothing: the device thread then waits on
    // the eventfd alone.
    const bool still = direction_ == Direction::Input ? !running_ : idle_ && pendingFrames_ == 0 && !stopAt_;
    if (!sized_ && !dead_ && still && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
      const long long header = host_.BytesToNextHeader();
      if (header > 0) {
        sized_ = true;
        OpenPcm pcm;
        pcm.pcm = pcm_;
        pcm.periodFrames = periodFrames_;
        pcm.bufferFrames = bufferFrames_;
        Resize(pcm, direction_, frameBytes_, header, scratch_.size() / DeviceBytes(1));
        periodFrames_ = pcm.periodFrames ? pcm.periodFrames : 1;
        bufferFrames_ = pcm.bufferFrames ? pcm.bufferFrames : 1;
        pace_.slack = bufferFrames_;
      }
    }
  }
  Poke();
}

}  // namespace platform::audio::alsa
