// Storage for the frames of coroutine bodies: a few freed frames of each size are kept for the
// next call of the same body, instead of going back to malloc and coming out again.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PYRT_FRAME_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define PYRT_FRAME_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define PYRT_FRAME_POISON(p, n) ((void)(p), (void)(n))
#define PYRT_FRAME_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace pyrt::frames {

// Sizes are rounded up to the grain; frames larger than the last class are not kept. Each class
// keeps at most kKeep frames, so what is kept is bounded (and reachable until process exit).
inline constexpr std::size_t kGrain = 64;
inline constexpr std::size_t kClasses = 64;  // up to 4 KiB
inline constexpr unsigned kKeep = 16;

struct Kept {
    Kept* next;
};
struct Lists {
    Kept* head[kClasses];
    unsigned count[kClasses];
};
// Frames are made and destroyed only by threads holding the interpreter lock, which serializes
// every use of the lists.
inline constinit Lists lists{};

inline void* allocate(std::size_t size) {
    const std::size_t c = (size - 1) / kGrain;
    if (c >= kClasses) return ::operator new(size);
    if (Kept* k = lists.head[c]) {
        PYRT_FRAME_UNPOISON(k, (c + 1) * kGrain);
        lists.head[c] = k->next;
        --lists.count[c];
        return k;
    }
    return ::operator new((c + 1) * kGrain);
}

inline void release(void* p, std::size_t size) noexcept {
    const std::size_t c = (size - 1) / kGrain;
    if (c >= kClasses || lists.count[c] >= kKeep) {
        ::operator delete(p);
        return;
    }
    Kept* k = static_cast<Kept*>(p);
    k->next = lists.head[c];
    lists.head[c] = k;
    ++lists.count[c];
    PYRT_FRAME_POISON(k, (c + 1) * kGrain);
}

}  // namespace pyrt::frames
