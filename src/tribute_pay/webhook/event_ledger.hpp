// The identity of a payment event across its deliveries, and the bot's optional ledger of the
// events already processed (credited, or skipped as a duplicate of a recorded payment).
#pragma once

#include "pyrt/coroutine.hpp"
#include "tribute_pay/webhook/event_record.hpp"

namespace tribute_pay::event_ledger {

// SHA-256 (lower-case hex text) of the event's canonical JSON with its top-level "sent_at"
// left out: every delivery of one event has the same key whatever its sent_at and signature.
//
// The canonical JSON is what json.dumps(event, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) writes, encoded as UTF-8, except that a lone surrogate (which has no
// UTF-8 form) is written as its \uXXXX escape. So: object keys sorted by code point; no
// whitespace; non-ASCII text as UTF-8; '"', '\\' and the control characters escaped as \", \\,
// \b \f \n \r \t, else \u00XX (lower-case hex); integers in decimal; floats as the interpreter's
// repr (shortest round trip: 1.5, 100.0, 1e+16), NaN and the infinities as NaN, Infinity,
// -Infinity; arrays and tuples as arrays. Keys other than text and values other than these
// raise TypeError.
pyrt::Ref event_key(pyrt::Obj event);

// The awaitable of the bot's claim_tribute_event(session, key) for the delivery's event (its key
// kept for the record of events), or a null reference when the module namespace holds no such
// function (or None): the bot keeps no ledger.
pyrt::Ref claim(const pyrt::Names& c, pyrt::Obj session, Delivery& d);

// The warning logged when the ledger says a delivery of the event was processed before.
pyrt::Ref repeat_line(pyrt::Obj tg_id, pyrt::Obj amount_major);

}  // namespace tribute_pay::event_ledger
