// An allocator for the scan's hashed maps, whose bucket arrays are allocated
// with a size known only at run time: std::allocator then refers to
// std::__throw_bad_array_new_length, of a newer C++ runtime (GCC 11) than
// the wheels may need. This one throws std::bad_alloc for a size past any
// array, as older runtimes did.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace tarnwick::scan {

template <typename T>
struct PlainAllocator {
    using value_type = T;

    PlainAllocator() noexcept = default;
    template <typename U>
    PlainAllocator(const PlainAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t /*count*/) noexcept { ::operator delete(pointer); }

    template <typename U>
    bool operator==(const PlainAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

}  // namespace tarnwick::scan
