// What the signature check needs from the import.
#pragma once

#include "pyrt/coroutine.hpp"

namespace tribute_pay {

// bool(_verify_tribute_signature(raw_body, signature)), the name resolved now.
bool signature_valid(const pyrt::Names& c, pyrt::Obj raw_body, pyrt::Obj signature);

// _normalize_sig(signature), the name resolved now.
pyrt::Ref normalized_signature(const pyrt::Names& c, pyrt::Obj signature);

}  // namespace tribute_pay
