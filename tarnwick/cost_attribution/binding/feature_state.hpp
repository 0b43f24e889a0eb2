// The objects one feature keeps between calls, declared beside its code: made
// by its set-up step, released whole when set-up fails, never at exit (the
// interpreter may be gone by then, and the objects die with it).
#pragma once

namespace tarnwick {

// `State` is a struct of OwnedRef fields. Declare one per feature at
// namespace scope; it is empty until make().
template <typename State>
class FeatureState {
public:
    constexpr FeatureState() noexcept = default;
    FeatureState(const FeatureState&) = delete;
    FeatureState& operator=(const FeatureState&) = delete;

    // The state made by make(); valid until release().
    State* operator->() const noexcept { return state_; }
    State& operator*() const noexcept { return *state_; }

    // Makes an empty state for set-up to fill; a state made before is
    // released first.
    State& make() {
        release();
        state_ = new State;
        return *state_;
    }
    void release() noexcept {
        delete state_;
        state_ = nullptr;
    }

private:
    State* state_ = nullptr;
};

}  // namespace tarnwick
