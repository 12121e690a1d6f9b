#include "tribute_pay/webhook/exact_amount.hpp"

#include "tribute_pay/host/names.hpp"

#include <cmath>

namespace tribute_pay::exact_amount {

using namespace pyrt;
using namespace pyrt::literals;

namespace {

Ref times(Obj a, Obj b) { return check(PyNumber_Multiply(a.get(), b.get())); }

// x (a float or Decimal) rounds half-up to the cent num/den.
bool rounds_to(Obj x, Obj num, Obj den) {
    Ref ratio = method(x, n::as_integer_ratio);
    Obj p = Obj(PyTuple_GET_ITEM(ratio.get(), 0)), q = Obj(PyTuple_GET_ITEM(ratio.get(), 1));
    Ref apart = times(integer(200), check(PyNumber_Subtract(times(p, den).get(), times(num, q).get())));
    Ref span = times(q, den);
    if (compare(apart, span, Py_GE)) return false;
    Ref below = check(PyNumber_Negative(span.get()));
    return compare(apart, below, Py_GE);
}

}  // namespace

Ref inexact(const Names& c, Obj amount_major, Obj float_amount) {
    const double x = PyFloat_AsDouble(float_amount.get());
    if (x == -1.0 && PyErr_Occurred()) throw PyError::fetch();
    Ref printed = check(PyObject_Repr(float_amount.get()));
    auto reason = [&] {
        return cat("the amount "_py, amount_major, " has no float that gives it back to the cent (the float is "_py,
                   printed, ")"_py);
    };
    if (!std::isfinite(x)) return reason();
    Ref ratio = method(amount_major, n::as_integer_ratio);
    Obj num = Obj(PyTuple_GET_ITEM(ratio.get(), 0)), den = Obj(PyTuple_GET_ITEM(ratio.get(), 1));
    if (!rounds_to(float_amount, num, den) || !rounds_to(call(c(n::Decimal), {printed}), num, den)) return reason();
    return Ref();
}

}  // namespace tribute_pay::exact_amount
