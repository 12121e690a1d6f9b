// How the four handlers build what they await.
#pragma once

#include "pyrt/attr_cache.hpp"
#include "tribute_pay/host/host.hpp"

// The awaitable of a call, built in a frame of its own: the temporaries of building it (the
// argument list, the converted values) then live on the stack for the call only, not in the
// body's coroutine frame for the whole body.
#define TP_AWAITABLE(...) ([&]() -> ::pyrt::Ref { return __VA_ARGS__; }())
