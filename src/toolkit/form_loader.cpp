/*
 * Fills a form from its description, checking every name and value against the published class
 * information before a setter is called. The form's own properties and events come first, then
 * each object is created, named, stored in its matching form field and set up. References between
 * objects wait in a list until all objects exist. The first mismatch throws EDescriptionError and
 * leaves the form partly loaded, so the caller has to discard it.
 */
#include "form_loader.h"

#include <algorithm>

#include "colors.h"

namespace toolkit {
namespace {

class Loader {
 public:
  Loader(TForm& form, const TClassInfo& formClass, const TFormDescription& d)
      : form_(form), formClass_(formClass), d_(d) {}

  void Run() {
    // Checked before anything on the form is changed.
    if (d_.form.className != formClass_.name)
      Fail(d_.form.name, "is described as class " + d_.form.className + ", but the form is a " + formClass_.name);
    form_.SetName(d_.form.name);
    // Must precede Create: a new paint box fills its canvas with the form's colour at that moment.
    Apply(form_, formClass_, d_.form);
    for (const TObjectDescription& o : d_.objects) Create(o);
    for (const Fixup& f : fixups_) Resolve(f);
    form_.Loaded();
  }

 private:
  // One postponed reference: the object and property to set, and the name of the object to set it
  // to. objectName serves error messages.
  struct Fixup {
    TComponent* object;
    std::string objectName;
    const TPropInfo* property;
    std::string target;
  };

  [[noreturn]] void Fail(const std::string& object, const std::string& what) const {
    throw EDescriptionError("form description " + d_.form.name + ": " + object + " " + what);
  }

  void Create(const TObjectDescription& o) {
    const TClassInfo* cls = FindClass(o.className);
    // A registered class without a create function cannot be made from a description either.
    if (!cls || !cls->create) Fail(o.name, "has an unknown class " + o.className);
    if (o.name.empty()) Fail("an object of class " + o.className, "has no name");
    // The form's own name counts as taken too.
    if (o.name == form_.Name() || form_.FindComponent(o.name)) Fail(o.name, "is named twice");
    TComponent* object = cls->create(&form_);
    object->SetName(o.name);
    // A field is optional: an object without one is still created and set up. When there is one,
    // assign refuses an object of the wrong class.
    if (const TFieldInfo* field = formClass_.FindField(o.name))
      if (!field->assign(form_, object))
        Fail(o.name, "is a " + o.className + ", but the form's field " + o.name + " is a " + field->className);
    Apply(*object, *cls, o);
  }

  void Apply(TComponent& object, const TClassInfo& cls, const TObjectDescription& o) {
    // Properties go before events, so setting them cannot fire handlers that this description
    // binds to the same object.
    for (const TPropertySetting& s : o.properties) SetProperty(object, cls, o.name, s);
    for (const TEventBinding& b : o.events) Bind(object, cls, o.name, b);
  }

  void SetProperty(TComponent& object, const TClassInfo& cls, const std::string& name, const TPropertySetting& s) {
    const TPropInfo* p = cls.FindProperty(s.name);
    if (!p) Fail(name, "sets an unknown property " + s.name + " of class " + cls.name);
    // Component properties are written through setObject, the other kinds through set; having
    // neither means read-only.
    if (!p->set && !p->setObject) Fail(name, "sets " + s.name + ", which is read-only");
    const std::string where = name + "." + s.name;
    const TValue::Variant& v = s.value.get();
    auto wrong = [&](const char* expected) {
      // Cuts the property back off: "Box1.Left" has 9 characters, less 4 and the dot leaves
      // "Box1".
      Fail(where.substr(0, where.size() - s.name.size() - 1),
           "sets " + s.name + " to " + s.value.ToString() + ", which is not " + expected);
    };
    // wrong always throws through Fail, so the code after a failed check is not reached and each
    // setter gets a value of the right kind.
    switch (p->kind) {
      case TPropKind::Integer: {
        const auto* i = std::get_if<std::int64_t>(&v);
        // Both limits are allowed values. The null test comes first because the others dereference
        // i.
        if (!i || *i < p->min || *i > p->max)
          wrong(("an integer from " + std::to_string(p->min) + " to " + std::to_string(p->max)).c_str());
        p->set(object, s.value);
        return;
      }
      case TPropKind::String:
        if (!std::holds_alternative<std::string>(v)) wrong("a string");
        p->set(object, s.value);
        return;
      case TPropKind::Boolean:
        if (!std::holds_alternative<bool>(v)) wrong("True or False");
        p->set(object, s.value);
        return;
      case TPropKind::Enumeration: {
        const auto* id = std::get_if<TIdent>(&v);
        if (!id || std::find(p->names.begin(), p->names.end(), id->name) == p->names.end())
          wrong("one of its values");
        p->set(object, s.value);
        return;
      }
      case TPropKind::Color: {
        // Stays -1 for an unknown name or a value of another type, so the single range check below
        // rejects those as well. The setter always receives a number: clGreen arrives as 0x008000,
        // or 32768.
        std::int64_t rgb = -1;
        if (const auto* id = std::get_if<TIdent>(&v)) {
          if (auto c = ColorFromName(id->name)) rgb = *c;
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
          rgb = *i;
        }
        if (rgb < 0 || rgb > 0xFFFFFF) wrong("a colour");
        p->set(object, TValue(rgb));
        return;
      }
      case TPropKind::Set: {
        const auto* set = std::get_if<TSet>(&v);
        if (!set) wrong("a set");
        // Every member must be a known name; an empty set passes.
        for (const std::string& m : set->members)
          if (std::find(p->names.begin(), p->names.end(), m) == p->names.end()) wrong("a set of its members");
        p->set(object, s.value);
        return;
      }
      case TPropKind::Component: {
        const auto* id = std::get_if<TIdent>(&v);
        if (!id) wrong("an object's name");
        // Resolved at the end: the object may be described further down.
        fixups_.push_back({&object, name, p, id->name});
        return;
      }
    }
  }

  void Resolve(const Fixup& f) {
    // An empty target name is no error: it sets the property to null.
    TComponent* target = f.target.empty() ? nullptr : form_.FindComponent(f.target);
    if (!f.target.empty() && !target) Fail(f.objectName, "sets " + f.property->name + " to an unknown object " + f.target);
    if (target) {
      // The target's class is found through its entry in the description. The property's first
      // name, if it has one, is the class required, and classes derived from it pass too.
      const TClassInfo* cls = nullptr;
      for (const TObjectDescription& o : d_.objects)
        if (o.name == f.target) cls = FindClass(o.className);
      if (!cls || (!f.property->names.empty() && !cls->InheritsFrom(f.property->names[0])))
        Fail(f.objectName, "sets " + f.property->name + " to " + f.target + ", which is not a " + f.property->names[0]);
    }
    f.property->setObject(*f.object, target);
  }

  void Bind(TComponent& object, const TClassInfo& cls, const std::string& name, const TEventBinding& b) {
    const TEventInfo* e = cls.FindEvent(b.event);
    if (!e) Fail(name, "binds an unknown event " + b.event + " of class " + cls.name);
    // Handlers are looked up in the form's class, whichever object raises the event, and bound to
    // this form instance.
    const TMethodInfo* m = formClass_.FindMethod(b.handler);
    if (!m) Fail(name, "binds " + b.event + " to an unknown handler " + b.handler + " of class " + formClass_.name);
    // The two types must be equal as declared; no conversion is tried.
    if (m->type != e->type)
      Fail(name, "binds " + b.event + " (a " + e->type + ") to " + b.handler + ", which is a " + m->type);
    e->set(object, m->bind(form_));
  }

  TForm& form_;
  const TClassInfo& formClass_;
  const TFormDescription& d_;
  std::vector<Fixup> fixups_;
};

}  // namespace

void LoadForm(TForm& form, const TClassInfo& formClass, const TFormDescription& description) {
  // The loader keeps references to all three arguments, which is fine for a temporary that ends
  // with this statement.
  Loader(form, formClass, description).Run();
}

}  // namespace toolkit
