// Classes for toolkit tests: a form with published fields and handlers, and
// a control and a component that log their destruction.
#pragma once

#include <string>
#include <vector>

#include "toolkit/controls.h"
#include "toolkit/forms.h"
#include "toolkit/published_helpers.h"
#include "toolkit/window_system.h"

namespace toolkit::testing {

// An inline function's local static is shared by every translation unit, so all destructors append
// to one list in the order they run. Entries pile up across tests; clear the log before comparing
// it whole.
inline std::vector<std::string>& DestroyLog() {
  static std::vector<std::string> log;
  return log;
}

class TProbeControl : public TControl {
 public:
  using TControl::TControl;
  // The derived destructor body runs before the base's, so Name() can still be read here.
  ~TProbeControl() override { DestroyLog().push_back("control " + Name()); }
  static const TClassInfo& ClassInfo() {
    // Built on the first call and kept until the program exits, so the pointer that RegisterClass
    // gets stays valid.
    static const TClassInfo info{"TProbeControl", &TControl::ClassInfo(),
                                 [](TComponent* o) -> TComponent* { return new TProbeControl(o); },
                                 {}, {}, {}, {}};
    return info;
  }
};

class TProbeComponent : public TComponent {
 public:
  using TComponent::TComponent;
  ~TProbeComponent() override { DestroyLog().push_back("component " + Name()); }
  int Level() const { return level_; }
  // Each call is logged, even one that changes nothing: setting 3 twice leaves {3, 3}. Writing
  // level_ directly leaves no trace.
  void SetLevel(int v) {
    level_ = v;
    setterCalls.push_back(v);
  }
  std::vector<int> setterCalls;
  int level_ = 0;
  static const TClassInfo& ClassInfo() {
    // Level is bound to SetLevel, so a write through the property shows up in setterCalls too.
    static const TClassInfo info{"TProbeComponent", nullptr,
                                 [](TComponent* o) -> TComponent* { return new TProbeComponent(o); },
                                 {IntegerProperty("Level", 0, &TProbeComponent::Level, &TProbeComponent::SetLevel, 0, 10)},
                                 {}, {}, {}};
    return info;
  }
};

class TTestForm : public TForm {
 public:
  using TForm::TForm;
  TPaintBox* Box = nullptr;
  TBitBtn* Button = nullptr;
  // Holds the senders in call order without owning them; compare the pointers, but don't
  // dereference one whose object may be gone.
  std::vector<TObject*> clicks;
  void ButtonClick(TObject* sender) { clicks.push_back(sender); }
  void BoxPaint(TObject*, char*, std::int32_t) {}
  static const TClassInfo& ClassInfo() {
    // The published names are separate strings: renaming a member leaves them as they are, so
    // change both together. The slot where the probes put a creating lambda is empty here.
    static const TClassInfo info{
        "TTestForm", &TForm::ClassInfo(), {}, {}, {},
        {PublishedField("Box", "TPaintBox", &TTestForm::Box), PublishedField("Button", "TBitBtn", &TTestForm::Button)},
        {PublishedMethod<TNotifyEvent>("ButtonClick", "TNotifyEvent", &TTestForm::ButtonClick),
         PublishedMethod<std::function<void(TObject*, char*, std::int32_t)>>("BoxPaint", "TOVDataEvent",
                                                                             &TTestForm::BoxPaint)}};
    return info;
  }
};

// TTestForm is not registered here, only the two probes.
inline void RegisterTestClasses() {
  RegisterClass(&TProbeControl::ClassInfo());
  RegisterClass(&TProbeComponent::ClassInfo());
}

// A window system without a screen: windows log their destruction, text
// measures a set height, and waiting waits for the message queue.
class FakeWindowSystem : public TWindowSystem {
 public:
  // Returned for every font; public so that a test can change it between two measurements.
  int textHeight = 13;
  class Window : public TFormWindow {
   public:
    ~Window() override { DestroyLog().push_back("window"); }
    void Show() override {}
    void Hide() override {}
    void Invalidate(TControl&) override {}
  };
  std::unique_ptr<TFormWindow> CreateFormWindow(TForm&) override { return std::make_unique<Window>(); }
  int TextHeight(const TFont&) override { return textHeight; }
  // With block false it returns at once, so a caller that polls is not held up.
  void Wait(bool block) override {
    if (block) platform::WaitMessage(-1);
  }
};

}  // namespace toolkit::testing
