// Published properties, events, fields and handlers: what a form description
// can name. Every class lists its own; lookups walk up to the parent class.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/component.h"

namespace toolkit {

using platform::TComponent;
using platform::TObject;

// An identifier in a description: an enumeration value, a colour name, or
// the name of another object of the same form.
struct TIdent {
  std::string name;
  bool operator==(const TIdent&) const = default;
};
// The members of a set, e.g. a font style; empty for "no style".
struct TSet {
  std::vector<std::string> members;
  bool operator==(const TSet&) const = default;
};

class TValue {
 public:
  using Variant = std::variant<std::int64_t, bool, std::string, TIdent, TSet>;
  TValue(int v) : v_(std::int64_t{v}) {}
  TValue(std::int64_t v) : v_(v) {}
  TValue(bool v) : v_(v) {}
  TValue(const char* v) : v_(std::string(v)) {}
  TValue(std::string v) : v_(std::move(v)) {}
  TValue(TIdent v) : v_(std::move(v)) {}
  TValue(TSet v) : v_(std::move(v)) {}
  const Variant& get() const { return v_; }
  bool operator==(const TValue&) const = default;
  std::string ToString() const;

 private:
  Variant v_;
};

enum class TPropKind { Integer, String, Boolean, Enumeration, Color, Set, Component };

struct TPropInfo {
  std::string name;
  TPropKind kind;
  TValue defaultValue;
  std::vector<std::string> names;  // enumeration values, set members, or a Component's class
  std::int64_t min = INT32_MIN;    // integers
  std::int64_t max = INT32_MAX;
  // The setter receives a value already checked against kind, names and
  // range. Component properties use setObject with the object named. A
  // property with neither is read-only.
  std::function<void(TComponent&, const TValue&)> set;
  std::function<void(TComponent&, TComponent*)> setObject;
  std::function<TValue(const TComponent&)> get;
};

struct TEventInfo {
  std::string name;
  std::string type;  // "TNotifyEvent", "TOVDataEvent", ...
  // `handler` holds a std::function of the event's type.
  std::function<void(TComponent&, const std::any& handler)> set;
  std::function<bool(const TComponent&)> assigned;
};

// A published handler of a form: a method bound to one form object.
struct TMethodInfo {
  std::string name;
  std::string type;
  std::function<std::any(TComponent& form)> bind;
};

// A published field of a form: set to the object of the same name.
struct TFieldInfo {
  std::string name;
  std::string className;
  std::function<bool(TComponent& form, TComponent* object)> assign;  // false: wrong class
};

struct TClassInfo {
  std::string name;
  const TClassInfo* parent = nullptr;
  std::function<TComponent*(TComponent* owner)> create;  // empty: not creatable by name
  std::vector<TPropInfo> properties;
  std::vector<TEventInfo> events;
  std::vector<TFieldInfo> fields;
  std::vector<TMethodInfo> methods;

  const TPropInfo* FindProperty(const std::string& n) const;
  const TEventInfo* FindEvent(const std::string& n) const;
  const TFieldInfo* FindField(const std::string& n) const;
  const TMethodInfo* FindMethod(const std::string& n) const;
  bool InheritsFrom(const std::string& className) const;
};

// The classes a description can create, by name. The toolkit's own and the
// audio components are always there; programs may add theirs. The table must
// outlive every lookup (classes keep theirs in a function-local static).
void RegisterClass(const TClassInfo* info);
const TClassInfo* FindClass(const std::string& name);

}  // namespace toolkit
