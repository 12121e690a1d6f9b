// HMAC-SHA256 and SHA-256 for the webhook's signature and the event key, and a comparison
// whose time does not depend on where two texts differ. The digests come from OpenSSL's
// libcrypto (the library the interpreter's own hashlib links) when the build found it
// (TRIBUTE_PAY_OPENSSL), else from the interpreter's own hmac and hashlib modules: the module
// carries no cryptography of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tribute_pay::crypto {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kHexSize = 2 * kDigestSize;

using Digest = std::array<std::uint8_t, kDigestSize>;
using HexDigest = std::array<char, kHexSize>;

// Both raise (a PyError) only where the digest comes from the interpreter's modules and a call
// into them fails (no memory).
Digest sha256(const std::uint8_t* data, std::size_t size);
Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size);

// Lower-case hexadecimal, as hexdigest() gives it.
HexDigest to_hex(const Digest& digest) noexcept;

// True when the `size` bytes at `a` and `b` are equal; every byte is looked at.
bool equal_in_constant_time(const char* a, const char* b, std::size_t size) noexcept;

}  // namespace tribute_pay::crypto
