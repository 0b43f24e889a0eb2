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

namespace feature_detail {
// How many times the features of `features` import `wanted`.
constexpr int times_imported(const auto& features, const HostImport& wanted) {
    int times = 0;
    for (const Feature* feature : features) {
        for (const HostImport& entry : feature->imports) {
            times += same_import(entry, wanted) ? 1 : 0;
        }
    }
    return times;
}
}  // namespace feature_detail

// Whether the features of `order` import what those of `features` do, each
// import as many times: a root's second ordering of its features leaves no
// feature's imports out and repeats none.
consteval bool binds_each_import_once(const auto& order, const auto& features) {
    for (const Feature* feature : features) {
        for (const HostImport& entry : feature->imports) {
            if (feature_detail::times_imported(order, entry) != feature_detail::times_imported(features, entry)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace tarnwick
