// Form1 built from its description with no window, on the virtual sound
// device with a manual clock.
#pragma once

#include "demo/demo1.h"
#include "support/virtual_audio_fixture.h"

class Form1Test : public VirtualAudioTest {
 protected:
  void SetUp() override {
    VirtualAudioTest::SetUp();
    form = new TForm1(nullptr);
    toolkit::LoadForm(*form, TForm1::ClassInfo(), Form1Description());
  }
  void TearDown() override {
    delete form;
    VirtualAudioTest::TearDown();
  }
  TForm1* form = nullptr;
};
