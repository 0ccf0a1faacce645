/*
 * Turns property values into text, finds published entries by walking from a class to its parents,
 * and keeps the registry of classes by name. A class lookup first makes sure that the standard
 * classes are registered, and the table it returns then serves the searches for entries. Names are
 * compared exactly, including letter case.
 */
#include "published.h"

#include <map>

namespace toolkit {

// Strings are quoted and identifiers are bare; a set of two reads [fsBold, fsItalic] and an empty
// one [].
std::string TValue::ToString() const {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const std::string& v) const { return "'" + v + "'"; }
    std::string operator()(const TIdent& v) const { return v.name; }
    std::string operator()(const TSet& v) const {
      std::string s = "[";
      for (std::size_t i = 0; i < v.members.size(); ++i) s += (i ? ", " : "") + v.members[i];
      return s + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

namespace {
template <class T>
const T* FindIn(const TClassInfo* c, const std::string& n, std::vector<T> TClassInfo::*list) {
  // The nearest class wins, so TLabel's Width entry with default 65 hides TControl's with 0.
  for (; c; c = c->parent)
    for (const T& e : c->*list)
      if (e.name == n) return &e;
  return nullptr;
}
}  // namespace

const TPropInfo* TClassInfo::FindProperty(const std::string& n) const { return FindIn(this, n, &TClassInfo::properties); }
const TEventInfo* TClassInfo::FindEvent(const std::string& n) const { return FindIn(this, n, &TClassInfo::events); }
const TFieldInfo* TClassInfo::FindField(const std::string& n) const { return FindIn(this, n, &TClassInfo::fields); }
const TMethodInfo* TClassInfo::FindMethod(const std::string& n) const { return FindIn(this, n, &TClassInfo::methods); }

bool TClassInfo::InheritsFrom(const std::string& className) const {
  for (const TClassInfo* c = this; c; c = c->parent)
    if (c->name == className) return true;
  return false;
}

namespace {
std::map<std::string, const TClassInfo*>& Registry() {
  static std::map<std::string, const TClassInfo*> r;
  return r;
}
}  // namespace

void RegisterStandardClasses();  // standard_classes.cpp

// A later registration under the same name replaces the earlier one.
void RegisterClass(const TClassInfo* info) { Registry()[info->name] = info; }

const TClassInfo* FindClass(const std::string& name) {
  // Runs once, at the first lookup. It replaces classes registered earlier under a standard name;
  // those registered afterwards win.
  static const bool registered = (RegisterStandardClasses(), true);
  (void)registered;
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace toolkit
