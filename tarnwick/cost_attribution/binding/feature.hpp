// One feature as the composition root assembles it: its vocabulary, the step
// of set-up that publishes its names, and the release of what that step keeps.
#pragma once

#include "vocabulary.hpp"

namespace tarnwick {

struct Feature {
    const Vocabulary& vocabulary;
    // Binds the feature's names in the module namespace; runs after every
    // vocabulary is made, in the order the root lists the features.
    void (*publish)();
    // Releases what publish() keeps; safe when it never ran or failed.
    void (*release)() noexcept;
};

}  // namespace tarnwick
