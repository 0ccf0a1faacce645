// The published tables of the toolkit's own classes, and the registration
// of every class a description can create by name.
#include "controls.h"
#include "forms.h"
#include "orvanta_classes.h"
#include "published_helpers.h"

namespace toolkit {

namespace {

// Takes functions instead of member pointers, so that one builder serves both the form's own
// colour and the colour inside its font.
TPropInfo ColorProperty(std::string name, TColor def, std::function<TColor(const TComponent&)> get,
                        std::function<void(TComponent&, TColor)> set) {
  TPropInfo p{std::move(name), TPropKind::Color, TValue(static_cast<std::int64_t>(def)), {}, 0, 0xFFFFFF, {}, {}, {}};
  // The variant must hold a number, from 0 to 0xFFFFFF by the bounds above. A colour name has to
  // be resolved before this call, since a TIdent would throw std::bad_variant_access.
  p.set = [set](TComponent& c, const TValue& v) { set(c, static_cast<TColor>(std::get<std::int64_t>(v.get()))); };
  p.get = [get](const TComponent& c) { return TValue(static_cast<std::int64_t>(get(c))); };
  return p;
}

// Casting to a reference throws std::bad_cast for a component that is not a form, so the accessors
// below need no null test.
TForm& AsForm(TComponent& c) { return dynamic_cast<TForm&>(c); }
const TForm& AsForm(const TComponent& c) { return dynamic_cast<const TForm&>(c); }

}  // namespace

// The root of the control tables. It has no factory, so a bare TControl cannot be created by name,
// and no parent, so InheritsFrom("TComponent") is false for controls, unlike the audio components.
// Left and Top are published only here and reach the derived controls through the upward search.
const TClassInfo& TControl::ClassInfo() {
  static const TClassInfo info{
      "TControl",
      nullptr,
      {},
      {
          IntegerProperty("Left", 0, &TControl::Left, &TControl::SetLeft, INT32_MIN, INT32_MAX),
          IntegerProperty("Top", 0, &TControl::Top, &TControl::SetTop, INT32_MIN, INT32_MAX),
          IntegerProperty("Width", 0, &TControl::Width, &TControl::SetWidth, 0, INT32_MAX),
          IntegerProperty("Height", 0, &TControl::Height, &TControl::SetHeight, 0, INT32_MAX),
      },
      {},
      {},
      {}};
  return info;
}

// Width and Height are repeated only to record the default 105; the accessors are still
// TControl's. Asking for the parent's table here builds it first, so the order in which tables are
// requested does not matter.
const TClassInfo& TPaintBox::ClassInfo() {
  static const TClassInfo info{
      "TPaintBox", &TControl::ClassInfo(), [](TComponent* o) -> TComponent* { return new TPaintBox(o); },
      {
          IntegerProperty("Width", 105, &TControl::Width, &TControl::SetWidth, 0, INT32_MAX),
          IntegerProperty("Height", 105, &TControl::Height, &TControl::SetHeight, 0, INT32_MAX),
      },
      {}, {}, {}};
  return info;
}

// Caption's accessors belong to TControl, yet the entry stands in this table and in TBitBtn's.
// TPaintBox therefore has no Caption that a description could name.
const TClassInfo& TLabel::ClassInfo() {
  static const TClassInfo info{
      "TLabel", &TControl::ClassInfo(), [](TComponent* o) -> TComponent* { return new TLabel(o); },
      {
          IntegerProperty("Width", 65, &TControl::Width, &TControl::SetWidth, 0, INT32_MAX),
          IntegerProperty("Height", 17, &TControl::Height, &TControl::SetHeight, 0, INT32_MAX),
          StringProperty("Caption", "", &TControl::Caption, &TControl::SetCaption),
      },
      {}, {}, {}};
  return info;
}

// TabOrder admits -1 as its lower bound so that its own default is in range. OnClick is the only
// event among the control tables here.
const TClassInfo& TBitBtn::ClassInfo() {
  static const TClassInfo info{
      "TBitBtn", &TControl::ClassInfo(), [](TComponent* o) -> TComponent* { return new TBitBtn(o); },
      {
          IntegerProperty("Width", 75, &TControl::Width, &TControl::SetWidth, 0, INT32_MAX),
          IntegerProperty("Height", 25, &TControl::Height, &TControl::SetHeight, 0, INT32_MAX),
          StringProperty("Caption", "", &TControl::Caption, &TControl::SetCaption),
          IntegerProperty("TabOrder", -1, &TBitBtn::TabOrder, &TBitBtn::SetTabOrder, -1, INT32_MAX),
      },
      {EventProperty("OnClick", "TNotifyEvent", &TBitBtn::OnClick, &TBitBtn::SetOnClick)},
      {}, {}};
  return info;
}

// The factory stays empty and the class is not registered below: a form is made by the program and
// handed to LoadForm. A program's form class inherits these entries by naming this table as its
// parent.
const TClassInfo& TForm::ClassInfo() {
  // Static, so the lambda below can use it without a capture, and placed before info, whose
  // initialiser reads it.
  static const std::vector<std::string> kStyles = {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};
  static const TClassInfo info = [] {
    TClassInfo c{"TForm", nullptr, {}, {}, {}, {}, {}};
    // The least width is the frame on both sides, 2 * 4 = 8, and the least height adds the caption
    // bar, 2 * 4 + 19 = 27. Within these bounds ClientWidth and ClientHeight do not go below 0.
    // TextHeight may be 0, which makes Loaded skip the scaling.
    c.properties = {
        IntegerProperty("Left", 0, &TForm::Left, &TForm::SetLeft, INT32_MIN, INT32_MAX),
        IntegerProperty("Top", 0, &TForm::Top, &TForm::SetTop, INT32_MIN, INT32_MAX),
        IntegerProperty("Width", 320, &TForm::Width, &TForm::SetWidth, 2 * kFrame, INT32_MAX),
        IntegerProperty("Height", 240, &TForm::Height, &TForm::SetHeight, 2 * kFrame + kCaptionBar, INT32_MAX),
        StringProperty("Caption", "", &TForm::Caption, &TForm::SetCaption),
        ColorProperty("Color", clBtnFace, [](const TComponent& f) { return AsForm(f).Color(); },
                      [](TComponent& f, TColor v) { AsForm(f).SetColor(v); }),
        ColorProperty("Font.Color", clWindowText, [](const TComponent& f) { return AsForm(f).Font().Color; },
                      [](TComponent& f, TColor v) { AsForm(f).Font().Color = v; }),
        IntegerProperty("PixelsPerInch", 96, &TForm::PixelsPerInch, &TForm::SetPixelsPerInch, 1, INT32_MAX),
        IntegerProperty("TextHeight", 0, &TForm::TextHeight, &TForm::SetTextHeight, 0, INT32_MAX),
    };
    // The font entries are written out by hand because the builders take accessors of the
    // component, while these values lie one level deeper, in TFont. The dot is simply part of the
    // name, which is looked up as a whole.
    TPropInfo name{"Font.Name", TPropKind::String, TValue("MS Sans Serif"), {}, 0, 0, {}, {}, {}};
    name.set = [](TComponent& f, const TValue& v) { AsForm(f).Font().Name = std::get<std::string>(v.get()); };
    name.get = [](const TComponent& f) { return TValue(AsForm(f).Font().Name); };
    // The range reaches below 0 because negative heights are valid, the default -11 among them.
    TPropInfo height{"Font.Height", TPropKind::Integer, TValue(-11), {}, -1000, 1000, {}, {}, {}};
    height.set = [](TComponent& f, const TValue& v) {
      AsForm(f).Font().Height = static_cast<int>(std::get<std::int64_t>(v.get()));
    };
    height.get = [](const TComponent& f) { return TValue(AsForm(f).Font().Height); };
    TPropInfo style{"Font.Style", TPropKind::Set, TValue(TSet{}), kStyles, 0, 0, {}, {}, {}};
    // The names are stored as given, order and repeats included, so [fsBold, fsItalic] and
    // [fsItalic, fsBold] compare unequal.
    style.set = [](TComponent& f, const TValue& v) { AsForm(f).Font().Style = std::get<TSet>(v.get()); };
    style.get = [](const TComponent& f) { return TValue(AsForm(f).Font().Style); };
    // For this kind, names holds the required class, and setObject is filled instead of set: the
    // caller finds the object by name and passes it in.
    TPropInfo active{"ActiveControl", TPropKind::Component, TValue(TIdent{""}), {"TControl"}, 0, 0, {}, {}, {}};
    // A component that is not a TControl becomes null and so clears the active control, without an
    // error.
    active.setObject = [](TComponent& f, TComponent* c) { AsForm(f).SetActiveControl(dynamic_cast<TControl*>(c)); };
    active.get = [](const TComponent& f) {
      const TControl* c = AsForm(f).ActiveControl();
      return TValue(TIdent{c ? c->Name() : ""});
    };
    // Appended after the assignment to c.properties, which would have discarded entries added
    // before it.
    c.properties.insert(c.properties.end(), {name, height, style, active});
    return c;
  }();
  return info;
}

// Called from within the first FindClass, while that function's static is being initialised, so
// nothing here may call FindClass. TControl and TForm are left out because they have no factory.
// The registry keeps these addresses, which stay valid because each table is a function-local
// static.
void RegisterStandardClasses() {
  RegisterClass(&TPaintBox::ClassInfo());
  RegisterClass(&TLabel::ClassInfo());
  RegisterClass(&TBitBtn::ClassInfo());
  RegisterClass(&OrvantaInClassInfo());
  RegisterClass(&OrvantaOutClassInfo());
  RegisterClass(&OrvantaDevicesClassInfo());
}

}  // namespace toolkit
