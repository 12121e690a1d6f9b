// What the signature check needs from the import.
#pragma once

#include "pyrt/coroutine.hpp"

namespace tribute_pay {

// Called by the import with the `hmac` and `hashlib` modules it bound: while the module's names
// resolve to these very objects, the digest is computed natively.
void bind_own_digest_modules(pyrt::Obj hmac, pyrt::Obj hashlib);

// bool(_verify_tribute_signature(raw_body, signature)), the name resolved now; the module's own
// function is run without a call through the interpreter. When its _normalize_sig(signature)
// was the module's own on an exact text, `normalized_sig` receives that result.
bool signature_valid(const pyrt::Names& c, pyrt::Obj raw_body, pyrt::Obj signature, pyrt::Ref& normalized_sig);

// _normalize_sig(signature), the name resolved now: what signature_valid() kept when this is
// the module's own function again on the same exact text (it would give an equal one).
pyrt::Ref normalized_signature(const pyrt::Names& c, pyrt::Obj signature, pyrt::Ref normalized_sig);

}  // namespace tribute_pay
