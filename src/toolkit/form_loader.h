// Form descriptions: data that says which objects a form holds, with which
// property values and which handlers. The loader creates the objects in the
// order given, each first and then its properties through the setters, and
// binds events to the form's published handlers by name.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "forms.h"
#include "published.h"

namespace toolkit {

struct TPropertySetting {
  std::string name;
  TValue value;
};

struct TEventBinding {
  std::string event;
  std::string handler;
};

struct TObjectDescription {
  std::string name;
  std::string className;
  std::vector<TPropertySetting> properties;
  std::vector<TEventBinding> events;
};

struct TFormDescription {
  TObjectDescription form;
  std::vector<TObjectDescription> objects;  // owned by the form, in order of creation
};

// What the loader refuses: an unknown class, property, event, handler or
// object name, a value of the wrong kind or out of range, a duplicate name.
class EDescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies `description` to `form`, whose class is `formClass`. Objects
// created before an error stay owned by the form.
void LoadForm(TForm& form, const TClassInfo& formClass, const TFormDescription& description);

}  // namespace toolkit
