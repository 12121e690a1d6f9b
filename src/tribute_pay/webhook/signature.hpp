// What the signature check needs from the import.
#pragma once

#include "pyrt/ref.hpp"

namespace tribute_pay {

// Called by the import with the `hmac` and `hashlib` modules it bound: while the module's names
// resolve to these very objects, the digest is computed natively.
void bind_own_digest_modules(pyrt::Obj hmac, pyrt::Obj hashlib);

}  // namespace tribute_pay
