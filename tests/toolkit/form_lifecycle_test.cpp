/*
 * Exercises a form's life from loading to destruction against a fake window system, with no real
 * windows. Destruction order is observed through a shared log, and scaling through the text height
 * that the fake reports. The fixture installs the fake and empties the log and the message queue
 * before its tests, because those are global and would carry over. The last tests drive whole
 * applications, which create, run and destroy their forms.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/messages.h"
#include "toolkit/application.h"
#include "toolkit_test_classes.h"

namespace toolkit {
namespace {

using testing::DestroyLog;
using testing::FakeWindowSystem;
using testing::TTestForm;

class FormLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterTestClasses();
    SetWindowSystem(&system_);
    DestroyLog().clear();
    platform::DiscardMessages();
  }
  void TearDown() override {
    // The global pointer refers to a member of this fixture, so it must be cleared before the
    // fixture is destroyed.
    SetWindowSystem(nullptr);
    platform::DiscardMessages();
  }
  FakeWindowSystem system_;
};

TEST_F(FormLifecycle, DestroysWindowThenControlsThenComponentsNewestFirst) {
  auto* form = new TTestForm(nullptr);
  LoadForm(*form, TTestForm::ClassInfo(),
           {{"F", "TTestForm", {}, {}},
            {{"c1", "TProbeControl", {}, {}},
             {"k1", "TProbeComponent", {}, {}},
             {"c2", "TProbeControl", {}, {}},
             {"k2", "TProbeComponent", {}, {}}}});
  form->Show();
  // Creation order was c1, k1, c2, k2. The log shows the controls going as a group before the
  // components, and the newest first within each group.
  delete form;
  EXPECT_EQ(DestroyLog(), (std::vector<std::string>{"window", "control c2", "control c1", "component k2", "component k1"}));
}

struct ScaleCase {
  int measured;
  int left, top, width, height;
};

TEST_F(FormLifecycle, ScalesControlsByMeasuredTextHeightKeepingTheFormSize) {
  const ScaleCase cases[] = {
      {13, 44, 4, 340, 65},
      {16, 54, 5, 418, 80},  // 340 * 16 / 13 = 418.46, 65 * 16 / 13 = 80
      {14, 47, 4, 366, 70},
      {12, 41, 4, 314, 60},  // 44 * 12 / 13 = 40.6
  };
  for (const ScaleCase& c : cases) {
    // Set before the form is loaded, since the scale is this height over the description's
    // TextHeight of 13. For 16, Left 44 becomes 54.15 and rounds to 54, and Top 4 becomes 4.92 and
    // rounds to 5.
    system_.textHeight = c.measured;
    TTestForm form(nullptr);
    LoadForm(form, TTestForm::ClassInfo(),
             {{"F", "TTestForm", {{"Width", 398}, {"Height", 139}, {"TextHeight", 13}}, {}},
              {{"Box", "TPaintBox", {{"Left", 44}, {"Top", 4}, {"Width", 340}, {"Height", 65}}, {}}}});
    EXPECT_EQ(form.Box->Left(), c.left) << c.measured;
    EXPECT_EQ(form.Box->Top(), c.top) << c.measured;
    EXPECT_EQ(form.Box->Width(), c.width) << c.measured;
    EXPECT_EQ(form.Box->Height(), c.height) << c.measured;
    EXPECT_EQ(form.Box->Canvas().Width(), c.width) << c.measured;
    EXPECT_EQ(form.Width(), 398);
    EXPECT_EQ(form.Height(), 139);
  }
}

TEST_F(FormLifecycle, WithoutATextHeightNothingScales) {
  system_.textHeight = 20;
  TTestForm form(nullptr);
  // No TextHeight is given, so there is no ratio to apply and the fake's 20 has no effect.
  LoadForm(form, TTestForm::ClassInfo(), {{"F", "TTestForm", {}, {}}, {{"Box", "TPaintBox", {{"Width", 340}}, {}}}});
  EXPECT_EQ(form.Box->Width(), 340);
}

TEST(MulDiv, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(MulDiv(13, 3, 2), 20);   // 19.5
  EXPECT_EQ(MulDiv(-13, 3, 2), -20);
  EXPECT_EQ(MulDiv(10, 1, 3), 3);
}

TEST_F(FormLifecycle, RunDispatchesInOrderUntilTheMainFormCloses) {
  TApplication app;
  TTestForm* form = nullptr;
  app.CreateForm<TTestForm>({{"F", "TTestForm", {}, {}}, {}}, form);
  ASSERT_EQ(app.MainForm(), form);

  std::vector<platform::UINT> seen;
  platform::HWND wnd = platform::AllocateHWnd([&](platform::TMessage& m) {
    seen.push_back(m.Msg);
    // Closing the main form from inside a handler ends Run through the queue, after the messages
    // already posted.
    if (m.Msg == platform::WM_USER + 2) form->Close();
  });
  platform::PostMessage(wnd, platform::WM_USER + 1, 0, 0);
  platform::PostMessage(wnd, platform::WM_USER + 2, 0, 0);
  platform::PostMessage(wnd, platform::WM_USER + 3, 0, 0);  // before the quit message: still dispatched
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(seen, (std::vector<platform::UINT>{platform::WM_USER + 1, platform::WM_USER + 2, platform::WM_USER + 3}));
  EXPECT_TRUE(form->Visible());
  platform::DeallocateHWnd(wnd);
}

TEST_F(FormLifecycle, ApplicationDestroysItsFormsAndADescriptionErrorLeavesNoForm) {
  {
    TApplication app;
    TTestForm* form = nullptr;
    EXPECT_THROW(app.CreateForm<TTestForm>({{"F", "TTestForm", {}, {}}, {{"c", "TNoSuchClass", {}, {}}}}, form),
                 EDescriptionError);
    EXPECT_EQ(form, nullptr);
    EXPECT_EQ(app.MainForm(), nullptr);
    app.CreateForm<TTestForm>({{"F", "TTestForm", {}, {}}, {{"c", "TProbeControl", {}, {}}}}, form);
    // Empties the log so that what is checked after the block comes from the application's
    // destructor alone.
    DestroyLog().clear();
  }
  EXPECT_EQ(DestroyLog(), (std::vector<std::string>{"control c"}));
  EXPECT_EQ(Application, nullptr);
}

}  // namespace
}  // namespace toolkit
