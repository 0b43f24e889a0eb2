// One feature as the composition root assembles it: its vocabulary, the host
// modules it reads, the step of set-up that publishes its names, and the
// release of what that step keeps.
#pragma once

#include <span>

#include "host_imports.hpp"
#include "vocabulary.hpp"

namespace tarnwick {

struct Feature {
    const Vocabulary& vocabulary;
    // Bound in the module namespace before any feature publishes, in the
    // order the root gives the features' imports.
    std::span<const HostImport> imports;
    // Binds the feature's names in the module namespace; runs after every
    // vocabulary is made, in the order the root lists the features.
    void (*publish)();
    // Releases what publish() keeps; safe when it never ran or failed.
    void (*release)() noexcept;
};

}  // namespace tarnwick
