// SHA-256 for the event key. It comes from OpenSSL's libcrypto (the library the interpreter's
// own hashlib links) when the build found it (TRIBUTE_PAY_OPENSSL), else from the interpreter's
// own hashlib module: the module carries no cryptography of its own. (The webhook's signature
// is computed through the hmac and hashlib names of the module, as the Python code does.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tribute_pay::crypto {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kHexSize = 2 * kDigestSize;

using Digest = std::array<std::uint8_t, kDigestSize>;
using HexDigest = std::array<char, kHexSize>;

// Raises (a PyError) only where the digest comes from the interpreter's hashlib and a call
// into it fails (no memory).
Digest sha256(const std::uint8_t* data, std::size_t size);

// Lower-case hexadecimal, as hexdigest() gives it.
HexDigest to_hex(const Digest& digest) noexcept;

}  // namespace tribute_pay::crypto
