// The bot's optional record of every verified event: what became of each delivery past the
// replay guard, written by the bot's record_tribute_event(session, record).
#pragma once

#include "pyrt/coroutine.hpp"

namespace tribute_pay {

// One verified delivery past the replay guard, as far as its steps got: the body, the parsed
// event, and each value the record carries, null until the step that makes it succeeded.
struct Delivery {
    explicit Delivery(pyrt::Ref body) noexcept : raw(std::move(body)) {}
    pyrt::Local raw, data, key, name, tg_id, amount, currency;
    // While the body is read and checked (parsed, its amount converted and compared): a
    // failure then is the body's, and no retry of it can credit.
    bool reading = true;
};

namespace event_record {

// The awaitable of record_tribute_event(session, record) for `outcome` ("credited", "stale",
// ...), or a null reference when the module namespace holds no such function (or None).
pyrt::Ref record(const pyrt::Names& c, pyrt::Obj session, Delivery& d, pyrt::Obj outcome);

// The same with session None for a delivery not credited for `reason` (text): the record
// carries the reason and the body, so that the operator can judge and credit it by hand.
pyrt::Ref record_refusal(const pyrt::Names& c, Delivery& d, pyrt::Obj outcome, pyrt::Obj reason);

// The same with session None for a delivery that failed with `error`: the record carries the
// error's first line and the body. "failed" when the failure may pass (a retry may credit),
// "invalid" when it was the body's (d.reading).
pyrt::Ref record_failure(const pyrt::Names& c, Delivery& d, pyrt::Obj error);

// The line logged when recording a failed delivery failed in turn.
pyrt::Ref failure_line(pyrt::Obj error);

}  // namespace event_record

}  // namespace tribute_pay
