/*
 * Plays each full capture buffer and then draws it as a trace. ClassInfo publishes the fields and
 * handlers by name for the form description to fill and bind; the buttons open and close both
 * components, and WaveInData runs from the message loop in between.
 */
#include "demo1.h"

#include <cmath>

#include "toolkit/published_helpers.h"
#include "trace_column.h"

using namespace toolkit;

TForm1* Form1 = nullptr;

const TClassInfo& TForm1::ClassInfo() {
  static const TClassInfo info{
      "TForm1",
      &TForm::ClassInfo(),
      {},
      {},
      {},
      {
          PublishedField("WaveIn", "TOrvantaIn", &TForm1::WaveIn),
          PublishedField("WaveOut", "TOrvantaOut", &TForm1::WaveOut),
          PublishedField("wave", "TPaintBox", &TForm1::wave),
          PublishedField("BTOpen", "TBitBtn", &TForm1::BTOpen),
          PublishedField("BTClose", "TBitBtn", &TForm1::BTClose),
          PublishedField("Label1", "TLabel", &TForm1::Label1),
      },
      {
          PublishedMethod<TNotifyEvent>("BTOpenClick", "TNotifyEvent", &TForm1::BTOpenClick),
          PublishedMethod<TNotifyEvent>("BTCloseClick", "TNotifyEvent", &TForm1::BTCloseClick),
          PublishedMethod<orvanta::TOVDataEvent>("WaveInData", "TOVDataEvent", &TForm1::WaveInData),
      }};
  return info;
}

void TForm1::BTOpenClick(platform::TObject*) {
  // OnData fires from the message loop, so no buffer can arrive before WaveOut has had its turn to
  // open.
  WaveIn->Open();
  WaveOut->Open();
}

void TForm1::BTCloseClick(platform::TObject*) {
  WaveOut->Close();
  WaveIn->Close();
}

void TForm1::WaveInData(platform::TObject*, char* data, std::int32_t size) {
  if (size != WaveIn->BufferSize()) return;  // a partial buffer is neither played nor drawn
  // Play queues its own copy, and its answer is ignored, so the trace is drawn even when playback
  // refuses.
  WaveOut->Play(data, size);

  const int W = wave->Width();
  const int H = wave->Height();
  TCanvas& canvas = wave->Canvas();
  canvas.Brush.Color = clWindow;
  canvas.Rectangle(0, 0, W, H);
  canvas.Brush.Color = clGreen;
  for (int i = 0; i < W && size > 0; ++i) {
    // The byte under column i, spread over the whole buffer.
    const std::int32_t pos = TraceColumnByte(i, W, size);
    const int sample = static_cast<unsigned char>(data[pos]);
    // Full height for a deviation of 128; halves round to even.
    const int dy = static_cast<int>(std::nearbyint(((sample - 128) * 0.0078125) * H));
    // In a box 65 high, sample 192 gives 0.5 * 65 = 32.5, rounded to 32, so the line runs from y =
    // 32 up to 0.
    canvas.MoveTo(i, H / 2);
    canvas.LineTo(i, H / 2 - dy);
  }
}
