// Storage for the C++ frames of coroutine bodies.
//
// A body's frame is placed inside the coroutine object that runs it (one allocation for both,
// and a freed coroutine object is kept for the next call of a body of its size, see
// coroutine.cpp): make_coroutine() offers the room at the object's end through `t_room` for
// the one frame that the body's call allocates. Frames of the steps a body awaits, and a body
// whose frame does not fit the room offered, come from a few freed frames of each size kept
// here, else from the allocator.
#pragma once

#include "pyrt/ref.hpp"  // the interpreter's configuration (Py_GIL_DISABLED)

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
inline constexpr unsigned kSlots = 16;
// The lists rely on the interpreter lock; a build without one keeps nothing.
#ifdef Py_GIL_DISABLED
inline constexpr unsigned kKeep = 0;
#else
inline constexpr unsigned kKeep = kSlots;
#endif

// Each frame starts after a header that says where it lives, for its release: a frame inside a
// coroutine object is freed with the object.
inline constexpr std::size_t kHeader = alignof(std::max_align_t);
enum class Home : unsigned char { heap, object };
struct alignas(kHeader) Header {
    Home home;
    std::size_t size;  // the class's size for a heap frame (what was allocated)
};
static_assert(sizeof(Header) == kHeader);

// The room that make_coroutine() offers to the next frame (header included), and the size that
// frame asked for, so that the body's next coroutine object offers enough. Constant-initialised
// and initial-exec: a plain load on the allocation's path.
struct Room {
    void* at;
    std::size_t size;
    std::size_t wanted;
};
extern constinit __attribute__((tls_model("initial-exec"))) thread_local Room t_room;

struct Kept {
    Kept* next;
};
struct Lists {
    Kept* head[kClasses];
    unsigned count[kClasses];
};
// Frames are made and destroyed only by threads holding the interpreter lock, which serializes
// every use of the lists.
extern constinit Lists lists;

inline void* heap_allocate(std::size_t total) {
    const std::size_t c = (total - 1) / kGrain;
    void* p;
    if (c >= kClasses) {
        p = ::operator new(total);
    } else if (Kept* k = lists.head[c]) {
        total = (c + 1) * kGrain;
        PYRT_FRAME_UNPOISON(k, total);
        lists.head[c] = k->next;
        --lists.count[c];
        p = k;
    } else {
        total = (c + 1) * kGrain;
        p = ::operator new(total);
    }
    Header* h = ::new (p) Header{Home::heap, total};
    return h + 1;
}

inline void* allocate(std::size_t size) {
    const std::size_t total = size + kHeader;
    if (void* at = t_room.at) [[likely]] {
        t_room.at = nullptr;
        t_room.wanted = total;
        if (total <= t_room.size) {
            Header* h = ::new (at) Header{Home::object, 0};
            return h + 1;
        }
    }
    return heap_allocate(total);
}

inline void release(void* frame) noexcept {
    Header* h = static_cast<Header*>(frame) - 1;
    if (h->home == Home::object) return;  // the coroutine object's own memory
    const std::size_t total = h->size;
    const std::size_t c = (total - 1) / kGrain;
    if (c >= kClasses || lists.count[c] >= kKeep) {
        ::operator delete(h);
        return;
    }
    Kept* k = reinterpret_cast<Kept*>(h);
    k->next = lists.head[c];
    lists.head[c] = k;
    ++lists.count[c];
    PYRT_FRAME_POISON(k, total);
}

}  // namespace pyrt::frames
