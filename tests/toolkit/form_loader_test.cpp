/*
 * Loads forms from in-memory descriptions and checks the objects that result, then checks the
 * class tables that the loader reads. The loading tests start from one valid description and add
 * to it or spoil it, so a failure points at the change made. The table tests go the other way:
 * they look up registered classes and compare what is published with what a newly constructed
 * object holds. The fixture registers the test classes before its tests, since descriptions and
 * lookups name classes by string.
 */
#include "toolkit/form_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/orvanta_classes.h"
#include "toolkit_test_classes.h"

namespace toolkit {
namespace {

using testing::TProbeComponent;
using testing::TTestForm;

class FormLoader : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterTestClasses(); }

  // The baseline that the tests modify. They reach into it by index, so its order matters: objects
  // 0, 1 and 2 are Box, Button and Probe, and form property 1 is ActiveControl. An entry inserted
  // ahead of these would make the error cases spoil the wrong one.
  static TFormDescription Valid() {
    return {{"Test", "TTestForm", {{"Caption", "A form"}, {"ActiveControl", TIdent{"Button"}}}, {}},
            {
                {"Box", "TPaintBox", {{"Left", 3}, {"Width", 50}, {"Height", 20}}, {}},
                {"Button", "TBitBtn", {{"Caption", "Go"}, {"TabOrder", 0}}, {{"OnClick", "ButtonClick"}}},
                {"Probe", "TProbeComponent", {{"Level", 4}, {"Level", 4}, {"Level", 7}}, {}},
            }};
  }

  std::unique_ptr<TTestForm> Load(const TFormDescription& d) {
    auto form = std::make_unique<TTestForm>(nullptr);
    // If LoadForm throws, the unique_ptr still deletes the half-built form, so the error cases
    // leave no form behind.
    LoadForm(*form, TTestForm::ClassInfo(), d);
    return form;
  }
};

TEST_F(FormLoader, CreatesInOrderSetsThroughTheSettersAndBindsByName) {
  auto form = Load(Valid());
  ASSERT_EQ(form->ComponentCount(), 3);
  EXPECT_EQ(form->Components(0)->Name(), "Box");
  EXPECT_EQ(form->Components(2)->Name(), "Probe");
  EXPECT_EQ(form->Name(), "Test");
  EXPECT_EQ(form->Caption(), "A form");

  ASSERT_NE(form->Box, nullptr);
  EXPECT_EQ(form->Box->Left(), 3);
  EXPECT_EQ(form->Box->Top(), 0);  // not in the description: the constructor's value
  EXPECT_EQ(form->Box->Canvas().Width(), 50);
  ASSERT_NE(form->Button, nullptr);
  EXPECT_EQ(form->ActiveControl(), form->Button);  // named before the button existed

  // Every setting goes through the setter, in the order given.
  auto* probe = dynamic_cast<TProbeComponent*>(form->FindComponent("Probe"));
  ASSERT_NE(probe, nullptr);
  // The description sets Level to 4, 4 and 7. Two calls with 4 show that a value equal to the
  // current one is still passed on, not filtered out.
  EXPECT_EQ(probe->setterCalls, (std::vector<int>{4, 4, 7}));

  // Proves that the handler was bound to this form by its name, with the button arriving as the
  // sender.
  form->Button->Click();
  ASSERT_EQ(form->clicks.size(), 1u);
  EXPECT_EQ(form->clicks[0], form->Button);
}

struct ErrorCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; each changes the
  // description it is given.
  void (*spoil)(TFormDescription&);
  const char* mentions;
};

TEST_F(FormLoader, RefusesWhatItDoesNotKnowNamingIt) {
  const ErrorCase cases[] = {
      {"unknown class", [](TFormDescription& d) { d.objects[0].className = "TPaintBoks"; }, "TPaintBoks"},
      {"unknown property", [](TFormDescription& d) { d.objects[0].properties.push_back({"Wdth", 1}); }, "Wdth"},
      {"property of another class", [](TFormDescription& d) { d.objects[0].properties.push_back({"TabOrder", 1}); },
       "TabOrder"},
      {"unknown event", [](TFormDescription& d) { d.objects[1].events.push_back({"OnClik", "ButtonClick"}); },
       "OnClik"},
      {"unknown handler", [](TFormDescription& d) { d.objects[1].events[0].handler = "ButonClick"; }, "ButonClick"},
      {"handler of another type", [](TFormDescription& d) { d.objects[1].events[0].handler = "BoxPaint"; },
       "BoxPaint"},
      {"string for an integer", [](TFormDescription& d) { d.objects[0].properties.push_back({"Left", "3"}); },
       "Left"},
      {"out of range", [](TFormDescription& d) { d.objects[2].properties.push_back({"Level", 11}); }, "Level"},
      {"read-only property",
       [](TFormDescription& d) { d.objects.push_back({"In", "TOrvantaIn", {{"DroppedBytes", 0}}, {}}); },
       "read-only"},
      {"unknown colour", [](TFormDescription& d) { d.form.properties.push_back({"Color", TIdent{"clPurpel"}}); },
       "clPurpel"},
      {"unknown style", [](TFormDescription& d) { d.form.properties.push_back({"Font.Style", TSet{{"fsBolt"}}}); },
       "fsBolt"},
      {"unknown object", [](TFormDescription& d) { d.form.properties[1].value = TIdent{"Buton"}; }, "Buton"},
      {"object of the wrong class", [](TFormDescription& d) { d.form.properties[1].value = TIdent{"Probe"}; },
       "Probe"},
      {"duplicate name", [](TFormDescription& d) { d.objects[2].name = "Box"; }, "Box"},
      {"field of another class", [](TFormDescription& d) { d.objects[0].className = "TLabel"; }, "TLabel"},
      {"form of another class", [](TFormDescription& d) { d.form.className = "TForm1"; }, "TForm1"},
  };
  for (const ErrorCase& c : cases) {
    // A new valid copy for each case, so the refusal can come from that one change alone.
    TFormDescription d = Valid();
    c.spoil(d);
    try {
      Load(d);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EDescriptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST_F(FormLoader, EnumerationsAndColoursByName) {
  TFormDescription d = Valid();
  d.form.properties.push_back({"Color", TIdent{"clWindow"}});
  d.form.properties.push_back({"Font.Style", TSet{{"fsBold", "fsItalic"}}});
  d.objects.push_back({"In", "TOrvantaIn", {{"device", TIdent{"wvDevice3"}}, {"SampleFormat", TIdent{"sfFloat"}}}, {}});
  d.objects.push_back({"Out", "TOrvantaOut", {{"SampleFormat", TIdent{"sfFloat"}}, {"ValidBits", 24}}, {}});
  auto form = Load(d);
  EXPECT_EQ(form->Color(), clWindow);
  EXPECT_EQ(form->Font().Style, (TSet{{"fsBold", "fsItalic"}}));
  auto* in = dynamic_cast<orvanta::TOrvantaIn*>(form->FindComponent("In"));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->device(), orvanta::wvDevice3);
  EXPECT_EQ(in->SampleFormat(), orvanta::sfFloat);
  auto* out = dynamic_cast<orvanta::TOrvantaOut*>(form->FindComponent("Out"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->SampleFormat(), orvanta::sfFloat);
  EXPECT_EQ(out->ValidBits(), 24);
}

TEST_F(FormLoader, ADeviceWatchSetActiveWatchesFromTheStart) {
  TFormDescription d = Valid();
  // Active is set while loading, so the listing must already have happened when Load returns; the
  // test makes no further call to start it.
  d.objects.push_back({"Devices", "TOrvantaDevices", {{"Active", true}}, {}});
  auto form = Load(d);
  auto* devices = dynamic_cast<orvanta::TOrvantaDevices*>(form->FindComponent("Devices"));
  ASSERT_NE(devices, nullptr);
  EXPECT_TRUE(devices->Active());
  EXPECT_FALSE(devices->Devices().backend.empty()) << "it did not list the devices";
}

// The components publish their properties in the documented order, with
// DeviceID read-only and reading the handle of the open device.
TEST_F(FormLoader, ComponentTablesListTheirPropertiesWithDeviceIdReadOnly) {
  const struct {
    const char* className;
    std::vector<std::string> leading;
  } tables[] = {
      {"TOrvantaIn", {"channels", "samples", "SampleBits", "MaxBuffers", "BufferSize", "device", "DeviceID"}},
      {"TOrvantaOut", {"channels", "samples", "SampleBits", "device", "DeviceID"}},
  };
  for (const auto& t : tables) {
    const TClassInfo* cls = FindClass(t.className);
    ASSERT_NE(cls, nullptr) << t.className;
    std::vector<std::string> names;
    for (const TPropInfo& p : cls->properties) names.push_back(p.name);
    // Compares the leading names alone, seven for the input and five for the output, so properties
    // published after these are free to change. The min keeps resize from padding a shorter list
    // with empty names.
    names.resize(std::min(names.size(), t.leading.size()));
    EXPECT_EQ(names, t.leading) << t.className;
    const TPropInfo* id = cls->FindProperty("DeviceID");
    ASSERT_NE(id, nullptr) << t.className;
    // A property can be written through either setter, so read-only means that both are missing.
    EXPECT_FALSE(id->set || id->setObject) << t.className;
  }
  orvanta::TOrvantaOut out(nullptr);
  ASSERT_TRUE(out.Open());
  EXPECT_NE(out.DeviceID(), 0);
  // Reads through the table while the device is open, when the handle is non-zero, so a getter
  // that gave a constant 0 would fail.
  EXPECT_EQ(FindClass("TOrvantaOut")->FindProperty("DeviceID")->get(out), TValue(std::int64_t{out.DeviceID()}));
  out.Close();
}

// The tables' defaults are what the constructors give: a property the
// description leaves out keeps exactly the value the table promises.
TEST_F(FormLoader, EveryClassTableMatchesItsConstructor) {
  for (const char* name : {"TPaintBox", "TLabel", "TBitBtn", "TOrvantaIn", "TOrvantaOut", "TOrvantaDevices"}) {
    const TClassInfo* cls = FindClass(name);
    ASSERT_NE(cls, nullptr) << name;
    // Created without an owner, so the unique_ptr is the one that deletes it.
    std::unique_ptr<TComponent> object(cls->create(nullptr));
    for (const TClassInfo* c = cls; c; c = c->parent)
      for (const TPropInfo& p : c->properties) {
        // FindProperty on the derived class gives the entry in force there. If its address differs
        // from that of p, a class nearer the object redefines the property, and the ancestor's
        // default no longer applies.
        if (cls->FindProperty(p.name) != &p) continue;  // overridden further down
        EXPECT_EQ(p.get(*object).ToString(), p.defaultValue.ToString()) << name << "." << p.name;
      }
    for (const TClassInfo* c = cls; c; c = c->parent)
      for (const TEventInfo& e : c->events) EXPECT_FALSE(e.assigned(*object)) << name << "." << e.name;
  }
  // TForm is built directly rather than through its table, and the loop covers the properties
  // listed in its own table, without walking to a parent.
  TForm form(nullptr);
  for (const TPropInfo& p : TForm::ClassInfo().properties)
    EXPECT_EQ(p.get(form).ToString(), p.defaultValue.ToString()) << "TForm." << p.name;
}

}  // namespace
}  // namespace toolkit
