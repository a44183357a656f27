#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace dravena {

// Memory helpers of the engines' working arrays.

// The allocator of arrays that are written in full right after they are sized:
// resize leaves the new elements uninitialised instead of zero-filling them (at
// 10^6 spins the fill alone is a noticeable part of a short run's set-up).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using FilledVector = std::vector<T, UninitialisedAllocator<T>>;

// Arrays that vector kernels walk a cache line at a time: starting on a line,
// no 64-byte load of them straddles two.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(count * sizeof(T), kAlignment));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};
template <class T>
using LineVector = std::vector<T, CacheLineAllocator<T>>;

// A value alone on its cache line(s), for per-chain data that different
// threads write side by side in one vector.
template <class T>
struct alignas(64) OwnLine {
    T value;
};

}  // namespace dravena
