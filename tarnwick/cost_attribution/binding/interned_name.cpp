// Registry of the names interned at set-up.
#include "interned_name.hpp"

namespace tarnwick {
namespace {
constinit InternedName* registered_names = nullptr;
}  // namespace

InternedName::InternedName(const char* text) noexcept : text_(text), next_(registered_names) {
    registered_names = this;
}

bool InternedName::intern_all() noexcept {
    for (InternedName* name = registered_names; name != nullptr; name = name->next_) {
        if (name->object_ != nullptr) {
            continue;  // kept from an earlier, failed set-up
        }
        name->object_ = PyUnicode_InternFromString(name->text_);
        if (name->object_ == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwick
