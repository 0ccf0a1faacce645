// Builders for property, event, field and handler entries from member
// functions, so that class tables read as one line per entry.
#pragma once

#include <string>
#include <utility>

#include "published.h"

namespace toolkit {

// C is the class that declares the accessors, which may be a base of the class whose table holds
// the entry.
template <class C, class T>
TPropInfo IntegerProperty(std::string name, T def, T (C::*get)() const, void (C::*set)(T),
                          std::int64_t min, std::int64_t max) {
  TPropInfo p{std::move(name), TPropKind::Integer, TValue(static_cast<std::int64_t>(def)), {}, min, max, {}, {}, {}};
  // The value is narrowed to T unchecked, so min and max must fit T and the caller must test them
  // first. A value of another kind throws std::bad_variant_access, and a component that is not a C
  // throws std::bad_cast.
  p.set = [set](TComponent& c, const TValue& v) {
    (dynamic_cast<C&>(c).*set)(static_cast<T>(std::get<std::int64_t>(v.get())));
  };
  p.get = [get](const TComponent& c) { return TValue(static_cast<std::int64_t>((dynamic_cast<const C&>(c).*get)())); };
  return p;
}

// A property a description may not set (no setter): shown, never loaded.
template <class C, class T>
TPropInfo ReadOnlyIntegerProperty(std::string name, T def, T (C::*get)() const) {
  // The bounds span 64 bits because counters such as DroppedBytes are wider than 32.
  TPropInfo p{std::move(name), TPropKind::Integer, TValue(static_cast<std::int64_t>(def)), {}, INT64_MIN, INT64_MAX,
              {}, {}, {}};
  p.get = [get](const TComponent& c) { return TValue(static_cast<std::int64_t>((dynamic_cast<const C&>(c).*get)())); };
  return p;
}

template <class C>
TPropInfo BooleanProperty(std::string name, bool def, bool (C::*get)() const, void (C::*set)(bool)) {
  TPropInfo p{std::move(name), TPropKind::Boolean, TValue(def), {}, 0, 0, {}, {}, {}};
  // Only the bool alternative is accepted; an integer 1 or an identifier True is not converted.
  p.set = [set](TComponent& c, const TValue& v) { (dynamic_cast<C&>(c).*set)(std::get<bool>(v.get())); };
  p.get = [get](const TComponent& c) { return TValue((dynamic_cast<const C&>(c).*get)()); };
  return p;
}

template <class C>
TPropInfo StringProperty(std::string name, std::string def, const std::string& (C::*get)() const,
                         void (C::*set)(const std::string&)) {
  TPropInfo p{std::move(name), TPropKind::String, TValue(std::move(def)), {}, 0, 0, {}, {}, {}};
  p.set = [set](TComponent& c, const TValue& v) { (dynamic_cast<C&>(c).*set)(std::get<std::string>(v.get())); };
  // The getter returns a reference, but TValue holds its own copy, so the result does not follow
  // later changes.
  p.get = [get](const TComponent& c) { return TValue((dynamic_cast<const C&>(c).*get)()); };
  return p;
}

// A string a description may not set: shown, never loaded.
template <class C>
TPropInfo ReadOnlyStringProperty(std::string name, std::string (C::*get)() const) {
  // The getter returns by value here, so the text may be composed during the call.
  TPropInfo p{std::move(name), TPropKind::String, TValue(std::string()), {}, 0, 0, {}, {}, {}};
  p.get = [get](const TComponent& c) { return TValue((dynamic_cast<const C&>(c).*get)()); };
  return p;
}

// An enumeration whose values are 0, 1, 2, ... in the order of `names`.
template <class C, class E>
TPropInfo EnumProperty(std::string name, std::vector<std::string> names, E def, E (C::*get)() const,
                       void (C::*set)(E)) {
  // The default is stored as an identifier, the form in which a description gives it. at() throws
  // std::out_of_range if def has no name. names is copied, not moved, because both closures below
  // still need it.
  TPropInfo p{std::move(name), TPropKind::Enumeration, TValue(TIdent{names.at(static_cast<std::size_t>(def))}),
              names, 0, 0, {}, {}, {}};
  // A name that is not in the list changes nothing and raises no error, so the caller must check
  // it first. Names must be distinct, since the loop calls the setter for each match.
  p.set = [set, names](TComponent& c, const TValue& v) {
    const std::string& n = std::get<TIdent>(v.get()).name;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == n) (dynamic_cast<C&>(c).*set)(static_cast<E>(i));
  };
  // A value beyond the list reads back as its number: with two names, 2 becomes "2".
  p.get = [get, names](const TComponent& c) {
    const auto i = static_cast<std::size_t>((dynamic_cast<const C&>(c).*get)());
    return TValue(TIdent{i < names.size() ? names[i] : std::to_string(i)});
  };
  return p;
}

template <class C, class Fn>
TEventInfo EventProperty(std::string name, std::string type, const Fn& (C::*get)() const, void (C::*set)(Fn)) {
  TEventInfo e{std::move(name), std::move(type), {}, {}};
  // any_cast needs exactly the type Fn. A bare lambda in the std::any would throw
  // std::bad_any_cast, which is why PublishedMethod wraps its lambda in Fn.
  e.set = [set](TComponent& c, const std::any& handler) {
    (dynamic_cast<C&>(c).*set)(std::any_cast<Fn>(handler));
  };
  e.assigned = [get](const TComponent& c) { return static_cast<bool>((dynamic_cast<const C&>(c).*get)()); };
  return e;
}

template <class F, class C>
TFieldInfo PublishedField(std::string name, std::string className, C* F::*field) {
  TFieldInfo f{std::move(name), std::move(className), {}};
  f.assign = [field](TComponent& form, TComponent* object) {
    // A null object also gives null here, so it is refused like a wrong class and the field keeps
    // its old value.
    C* typed = dynamic_cast<C*>(object);
    if (!typed) return false;
    dynamic_cast<F&>(form).*field = typed;
    return true;
  };
  return f;
}

// A handler `void F::method(Args...)` published as an event of type Fn.
template <class Fn, class F, class... Args>
TMethodInfo PublishedMethod(std::string name, std::string type, void (F::*method)(Args...)) {
  // Fn appears in no parameter, so the caller must name it; F and Args follow from the method.
  TMethodInfo m{std::move(name), std::move(type), {}};
  m.bind = [method](TComponent& form) {
    // The handler keeps this plain pointer, so it must not be called after the form is destroyed.
    F* self = &dynamic_cast<F&>(form);
    return std::any(Fn([self, method](Args... args) { (self->*method)(args...); }));
  };
  return m;
}

}  // namespace toolkit
