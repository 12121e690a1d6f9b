// HMAC-SHA256 (FIPS 180-4, RFC 2104) and a comparison whose time does not depend on where two
// texts differ. The hash comes from OpenSSL's libcrypto when the build found its headers
// (TRIBUTE_PAY_OPENSSL), else from the portable rounds of Sha256 below, so that the module
// also builds with only a compiler and the interpreter's headers. The webhook uses it only
// while the interpreter's own `hmac` and `hashlib` are the modules its names resolve to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tribute_pay::crypto {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kHexSize = 2 * kDigestSize;

using Digest = std::array<std::uint8_t, kDigestSize>;
using HexDigest = std::array<char, kHexSize>;

class Sha256 {
public:
    Sha256() noexcept;
    void update(const std::uint8_t* data, std::size_t size) noexcept;
    Digest finish() noexcept;  // the object is spent afterwards

private:
    void compress(const std::uint8_t* block) noexcept;

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_;
    std::uint64_t length_;   // bytes taken so far
    std::size_t buffered_;   // bytes waiting in buffer_
};

Digest sha256(const std::uint8_t* data, std::size_t size) noexcept;

// May allocate (std::bad_alloc) on a key it has not seen last.
Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size);

// Lower-case hexadecimal, as hexdigest() gives it.
HexDigest to_hex(const Digest& digest) noexcept;

// True when the `size` bytes at `a` and `b` are equal; every byte is looked at.
bool equal_in_constant_time(const char* a, const char* b, std::size_t size) noexcept;

}  // namespace tribute_pay::crypto
