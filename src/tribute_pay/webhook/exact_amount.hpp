// Whether an amount reaches the bot exactly: the bot's update_balance and add_payment receive
// the two-place amount as a float, and from about 2^46 major units on a float cannot hold
// every cent.
#pragma once

#include "pyrt/coroutine.hpp"

namespace tribute_pay::exact_amount {

// Null when `float_amount` (float(amount_major)) gives `amount_major` (a positive Decimal with
// two places) back to the cent, else the reason it does not, as text for the log and the
// record.
//
// "Gives back" is exact: both usual ways from a float to cents must land on the amount —
// the float's exact binary value rounded half-up to the cent (what Decimal(x).quantize does),
// and the shortest decimal that reads back as the float (repr(x), what a host that rounds
// the printed float reads) rounded half-up to the cent. A positive x rounds half-up to the
// cent A exactly when A - 1/200 <= x < A + 1/200; with x = p/q and A = n/d as exact ratios
// that is -q*d <= 200*(p*d - n*q) < q*d, worked out on whole numbers, so no decimal context
// rounds or traps on the way. A float that is not finite gives nothing back.
pyrt::Ref inexact(const pyrt::Names& c, pyrt::Obj amount_major, pyrt::Obj float_amount);

}  // namespace tribute_pay::exact_amount
