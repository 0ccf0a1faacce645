// The demo's main form: Open and Close buttons that open and close a capture
// and a playback component, and a paint box that traces every full capture
// buffer while it is played back.
#pragma once

#include <cstdint>

#include "orvanta/orvanta.h"
#include "toolkit/controls.h"
#include "toolkit/form_loader.h"
#include "toolkit/forms.h"

class TForm1 : public toolkit::TForm {
 public:
  explicit TForm1(platform::TComponent* owner) : TForm(owner) {}

  // Published fields, set by the form description.
  orvanta::TOrvantaIn* WaveIn = nullptr;
  orvanta::TOrvantaOut* WaveOut = nullptr;
  toolkit::TPaintBox* wave = nullptr;
  toolkit::TBitBtn* BTOpen = nullptr;
  toolkit::TBitBtn* BTClose = nullptr;
  toolkit::TLabel* Label1 = nullptr;

  // Published handlers.
  void BTOpenClick(platform::TObject* Sender);
  void BTCloseClick(platform::TObject* Sender);
  void WaveInData(platform::TObject* Sender, char* data, std::int32_t size);

  static const toolkit::TClassInfo& ClassInfo();
};

// The form's description: its controls, components, settings and bindings.
const toolkit::TFormDescription& Form1Description();

extern TForm1* Form1;
