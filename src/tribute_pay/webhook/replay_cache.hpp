// The purge, check and record of the replay cache, in time that does not grow with its size.
#pragma once

#include "pyrt/coroutine.hpp"

namespace tribute_pay {

// With `recent` the cache (normalised signature -> time first seen), `now` the current time and
// `ttl` the time-to-live: removes every entry with now - time > ttl, then tells whether
// `sig_norm` is present, storing `now` under it when it is not and `record` is true. The result,
// and what the cache holds afterwards, are exactly those of walking every entry.
bool replay_seen(pyrt::Obj recent, pyrt::Obj sig_norm, pyrt::Obj now, pyrt::Obj ttl, bool record = true);

}  // namespace tribute_pay
