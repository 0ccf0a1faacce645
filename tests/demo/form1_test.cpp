/*
 * Checks the form built from its description, first as data and then at work. The early tests read
 * the objects, settings and bindings back through the class tables. The later ones click the
 * form's buttons, move the manual clock on with Run, and look at the device states and at the
 * counts of calls made to the audio layer. Nothing is recorded or played between calls to Run, so
 * the expected counts are exact.
 */
#include <gtest/gtest.h>

#include <map>

#include "form1_fixture.h"
#include "platform/audio_faults.h"

using toolkit::FindClass;
using toolkit::TClassInfo;

namespace {

// One row for each component, in the order the form holds them, because the test pairs rows and
// components by index. Values are compared as text, so a string property carries its quotes.
struct Expected {
  const char* name;
  const char* className;
  std::map<std::string, std::string> properties;  // as TValue::ToString shows them
  std::map<std::string, const char*> events;      // event -> handler
};

// The published settings of every object, read back through the tables;
// any property not listed must hold its class default.
const Expected kObjects[] = {
    {"wave", "TPaintBox", {{"Left", "44"}, {"Top", "4"}, {"Width", "340"}, {"Height", "65"}}, {}},
    {"Label1", "TLabel", {{"Left", "220"}, {"Top", "92"}, {"Width", "163"}, {"Height", "13"},
                          {"Caption", "'Orvanta components demo'"}}, {}},
    {"BTOpen", "TBitBtn", {{"Left", "4"}, {"Top", "80"}, {"Width", "75"}, {"Height", "25"}, {"Caption", "'Open'"},
                           {"TabOrder", "0"}}, {{"OnClick", "BTOpenClick"}}},
    {"BTClose", "TBitBtn", {{"Left", "84"}, {"Top", "80"}, {"Width", "75"}, {"Height", "25"}, {"Caption", "'Close'"},
                            {"TabOrder", "1"}}, {{"OnClick", "BTCloseClick"}}},
    {"WaveIn", "TOrvantaIn", {{"samples", "11025"}, {"MaxBuffers", "3"}, {"channels", "1"}, {"SampleBits", "8"},
                              {"BufferSize", "2048"}, {"device", "wvMapper"}}, {{"OnData", "WaveInData"}}},
    {"WaveOut", "TOrvantaOut", {{"samples", "11025"}, {"channels", "1"}, {"SampleBits", "8"},
                                {"device", "wvMapper"}}, {}},
};

TEST_F(Form1Test, HoldsTheDescribedObjectsInOrderWithTheirSettingsAndBindings) {
  // This must stop the test on a mismatch, since the loop below indexes both the components and
  // the six rows.
  ASSERT_EQ(form->ComponentCount(), 6);
  for (int i = 0; i < 6; ++i) {
    const Expected& e = kObjects[i];
    platform::TComponent* object = form->Components(i);
    EXPECT_EQ(object->Name(), e.name);
    const TClassInfo* cls = FindClass(e.className);
    ASSERT_NE(cls, nullptr);
    // Climbs from the class to its ancestors, so inherited properties are checked too.
    for (const TClassInfo* c = cls; c; c = c->parent)
      for (const toolkit::TPropInfo& p : c->properties) {
        // When a class declares a property again, the lookup from cls finds one entry for that
        // name. Other entries of the same name are skipped, so their defaults are not expected of
        // the object.
        if (cls->FindProperty(p.name) != &p) continue;
        auto it = e.properties.find(p.name);
        const std::string want = it != e.properties.end() ? it->second : p.defaultValue.ToString();
        EXPECT_EQ(p.get(*object).ToString(), want) << e.name << "." << p.name;
      }
    for (const TClassInfo* c = cls; c; c = c->parent)
      for (const toolkit::TEventInfo& ev : c->events)
        EXPECT_EQ(ev.assigned(*object), e.events.count(ev.name) == 1) << e.name << "." << ev.name;
  }
  // The form's own pointers must lead to the same objects as its component list.
  EXPECT_EQ(form->Components(0), form->wave);
  EXPECT_EQ(form->Components(1), form->Label1);
  EXPECT_EQ(form->Components(2), form->BTOpen);
  EXPECT_EQ(form->Components(3), form->BTClose);
  EXPECT_EQ(form->Components(4), form->WaveIn);
  EXPECT_EQ(form->Components(5), form->WaveOut);  // so it is destroyed before WaveIn
}

TEST_F(Form1Test, FormSettings) {
  EXPECT_EQ(form->Name(), "Form1");
  EXPECT_EQ(form->Caption(), "TOrvanta components DEMO");
  EXPECT_EQ(form->Left(), 219);
  EXPECT_EQ(form->Top(), 134);
  EXPECT_EQ(form->Width(), 398);
  EXPECT_EQ(form->Height(), 139);
  // The client area is the outer size less 8 pixels across and 27 down: 398 - 8 = 390 and 139 - 27
  // = 112.
  EXPECT_EQ(form->ClientWidth(), 390);
  EXPECT_EQ(form->ClientHeight(), 112);
  EXPECT_EQ(form->Font().Name, "MS Sans Serif");
  EXPECT_EQ(form->Font().Height, -11);
  EXPECT_EQ(form->Font().Color, toolkit::clWindowText);
  EXPECT_TRUE(form->Font().Style.members.empty());
  EXPECT_EQ(form->Color(), toolkit::clBtnFace);
  EXPECT_EQ(form->ActiveControl(), form->BTOpen);
  EXPECT_EQ(form->PixelsPerInch(), 96);
  EXPECT_EQ(form->TextHeight(), 13);
  // The published handlers are these three and no others.
  const TClassInfo& cls = TForm1::ClassInfo();
  ASSERT_EQ(cls.methods.size(), 3u);
  EXPECT_NE(cls.FindMethod("BTOpenClick"), nullptr);
  EXPECT_NE(cls.FindMethod("BTCloseClick"), nullptr);
  EXPECT_NE(cls.FindMethod("WaveInData"), nullptr);
}

// 11025 one-byte frames a second: five full 2048-byte buffers in a second.
TEST_F(Form1Test, OpenStartsBothDevicesAtTheFormsRate) {
  form->BTOpen->Click();
  EXPECT_TRUE(form->WaveIn->IsOpen());
  EXPECT_TRUE(form->WaveIn->IsStarted());
  EXPECT_TRUE(form->WaveOut->IsOpen());
  Run(1000);
  EXPECT_EQ(form->WaveIn->BufferCount(), 3);
  // Five buffers take 10240 of the 11025 bytes; the remaining 785 do not fill a sixth, so they
  // cause no write.
  EXPECT_EQ(platform::CallCount(platform::AudioCall::OutWrite), 5);
}

TEST_F(Form1Test, CloseBeforeOpenDoesNothing) {
  form->BTClose->Click();
  EXPECT_FALSE(form->WaveIn->IsOpen());
  EXPECT_FALSE(form->WaveOut->IsOpen());
  // The state alone would not show a needless close call to the audio layer, so the calls are
  // counted as well.
  EXPECT_EQ(platform::CallCount(platform::AudioCall::InClose), 0);
  EXPECT_EQ(platform::CallCount(platform::AudioCall::OutClose), 0);
}

TEST_F(Form1Test, CloseThenOpenAgainRestartsBoth) {
  form->BTOpen->Click();
  Run(500);
  form->BTClose->Click();
  EXPECT_FALSE(form->WaveIn->IsOpen());
  EXPECT_FALSE(form->WaveOut->IsOpen());
  Run(100);
  // Counted after Close, so that only writes made after reopening are measured below.
  const int writes = platform::CallCount(platform::AudioCall::OutWrite);
  form->BTOpen->Click();
  EXPECT_TRUE(form->WaveIn->IsOpen());
  EXPECT_TRUE(form->WaveOut->IsOpen());
  Run(1000);
  // Exactly five more shows that recording starts afresh. The first 500 ms gave about 5512 bytes,
  // two buffers and some 1416 over; carried across, those would make 12441 bytes and a sixth
  // write.
  EXPECT_EQ(platform::CallCount(platform::AudioCall::OutWrite), writes + 5);
}

TEST_F(Form1Test, WithoutAnInputDeviceOpenLeavesThePaintBoxUntouched) {
  // Set before the click, because the click is what opens the devices.
  platform::InjectFault(platform::AudioCall::InOpen, platform::MMSYSERR_BADDEVICEID, 0, -1);
  form->BTOpen->Click();
  Run(1000);
  // The output opens even though the input could not. With no input there are no buffers, so the
  // box keeps the form's face colour over its whole 340 by 65 pixels.
  EXPECT_TRUE(form->WaveOut->IsOpen());
  for (int y = 0; y < 65; ++y)
    for (int x = 0; x < 340; ++x) ASSERT_EQ(form->wave->Canvas().Pixel(x, y), toolkit::clBtnFace) << x << "," << y;
}

TEST_F(Form1Test, NoComponentEventFiresWhileTheFormIsDestroyed) {
  form->BTOpen->Click();
  Run(500);
  int events = 0;
  // The counters are attached while both devices are open and in use, so the destruction that
  // follows has work to interrupt. They refer to the local count, which outlives the form.
  form->WaveIn->SetOnData([&](platform::TObject*, char*, std::int32_t) { ++events; });
  form->WaveIn->SetOnClose([&](platform::TObject*) { ++events; });
  form->WaveOut->SetOnDone([&](platform::TObject*) { ++events; });
  form->WaveOut->SetOnClose([&](platform::TObject*) { ++events; });
  delete form;
  // TearDown deletes form again, which does nothing once it is null.
  form = nullptr;
  // Time goes on after the destruction so that a late event would still be counted.
  Run(500);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(platform::LiveBlockCount(), 0);
}

}  // namespace
