/*
 * Keeps an owner's list and its children's back pointers in step, whichever of the two is
 * destroyed first.
 */
#include "component.h"

#include <algorithm>

namespace platform {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->Insert(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->Remove(this);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (TComponent* c : components_)
    if (c->Name() == name) return c;
  return nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    // Cleared before the delete, so the child's destructor does not call Remove on this list.
    // Reading back() afresh each round allows for a child that deletes its siblings.
    last->owner_ = nullptr;
    components_.pop_back();
    delete last;
  }
}

void TComponent::Remove(TComponent* child) {
  auto it = std::find(components_.begin(), components_.end(), child);
  if (it != components_.end()) components_.erase(it);
}

}  // namespace platform
