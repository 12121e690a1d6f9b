#include "tribute_pay/webhook/hmac_sha256.hpp"

#include <algorithm>
#include <cstring>

#include <vector>

#if TRIBUTE_PAY_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_CTX: see Hasher
#include <openssl/sha.h>
#endif

namespace tribute_pay::crypto {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::size_t kBlock = 64;

inline std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Key material must not linger on the stack; a plain memset of a dying buffer may be dropped.
void wipe(void* p, std::size_t size) noexcept {
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    while (size--) *v++ = 0;
}

}  // namespace

Sha256::Sha256() noexcept : state_(kInitial), buffer_{}, length_(0), buffered_(0) {}

void Sha256::compress(const std::uint8_t* block) noexcept {
    std::array<std::uint32_t, 64> w;
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(const std::uint8_t* data, std::size_t size) noexcept {
    length_ += size;
    if (buffered_) {
        std::size_t take = std::min(kBlock - buffered_, size);
        std::memcpy(buffer_.data() + buffered_, data, take);
        buffered_ += take;
        data += take;
        size -= take;
        if (buffered_ < kBlock) return;
        compress(buffer_.data());
        buffered_ = 0;
    }
    for (; size >= kBlock; data += kBlock, size -= kBlock) compress(data);
    if (size) {
        std::memcpy(buffer_.data(), data, size);
        buffered_ = size;
    }
}

Digest Sha256::finish() noexcept {
    const std::uint64_t bits = length_ * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > kBlock - 8) {
        std::memset(buffer_.data() + buffered_, 0, kBlock - buffered_);
        compress(buffer_.data());
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, kBlock - 8 - buffered_);
    for (int i = 0; i < 8; ++i) buffer_[kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(buffer_.data());
    Digest out;
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    wipe(buffer_.data(), buffer_.size());
    return out;
}

namespace {

#if TRIBUTE_PAY_OPENSSL

// libcrypto's SHA-256 rounds, which use the processor's SHA instructions where there are any.
// Its low-level context is a plain value: copied, it is a midstate, with no allocation and no
// provider lookup per digest (EVP's generic contexts cost more than the rounds on a webhook
// body). Deprecated in 3.0 but kept by every 3.x, and the digest is the standard's either way.
class Hasher {
public:
    Hasher() noexcept { SHA256_Init(&ctx_); }
    void update(const std::uint8_t* data, std::size_t size) noexcept { SHA256_Update(&ctx_, data, size); }
    Digest finish() noexcept {
        Digest out;
        SHA256_Final(out.data(), &ctx_);
        return out;
    }

private:
    SHA256_CTX ctx_;
};

#else

using Hasher = Sha256;

#endif

// The state after a key's inner and outer pads (RFC 2104), kept for the last key used: the
// webhook signs every delivery under the same configured key, so a digest then costs only the
// message's blocks and the outer block. One interpreter calls this, under its lock.
class KeyedPads {
public:
    bool holds(const std::uint8_t* key, std::size_t key_size) const noexcept {
        return ready_ && key_size == key_.size() && std::equal(key, key + key_size, key_.begin());
    }

    void absorb(const std::uint8_t* key, std::size_t key_size) {
        ready_ = false;  // until the pads and the key they belong to are both in place
        std::array<std::uint8_t, kBlock> pad{};
        if (key_size > kBlock) {
            Hasher h;
            h.update(key, key_size);
            Digest k = h.finish();
            std::memcpy(pad.data(), k.data(), k.size());
            wipe(k.data(), k.size());
        } else if (key_size) {
            std::memcpy(pad.data(), key, key_size);
        }
        for (auto& b : pad) b ^= 0x36;
        inner_ = Hasher();
        inner_.update(pad.data(), pad.size());
        for (auto& b : pad) b ^= 0x36 ^ 0x5c;
        outer_ = Hasher();
        outer_.update(pad.data(), pad.size());
        wipe(pad.data(), pad.size());
        if (!key_.empty()) wipe(key_.data(), key_.size());
        key_.assign(key, key + key_size);
        ready_ = true;
    }

    Digest sign(const std::uint8_t* message, std::size_t message_size) const noexcept {
        Hasher inner = inner_;
        inner.update(message, message_size);
        Digest mid = inner.finish();
        Hasher outer = outer_;
        outer.update(mid.data(), mid.size());
        return outer.finish();
    }

private:
    std::vector<std::uint8_t> key_;
    Hasher inner_, outer_;
    bool ready_ = false;
};

}  // namespace

Digest sha256(const std::uint8_t* data, std::size_t size) noexcept {
    Hasher h;
    h.update(data, size);
    return h.finish();
}

Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size) {
    static KeyedPads* pads = new KeyedPads();  // never destroyed: used until the process ends
    if (!pads->holds(key, key_size)) pads->absorb(key, key_size);
    return pads->sign(message, message_size);
}

HexDigest to_hex(const Digest& digest) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    HexDigest out;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return out;
}

bool equal_in_constant_time(const char* a, const char* b, std::size_t size) noexcept {
    // Accumulated through a volatile so the compiler cannot stop at the first difference.
    volatile unsigned char differ = 0;
    for (std::size_t i = 0; i < size; ++i)
        differ = static_cast<unsigned char>(differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return differ == 0;
}

}  // namespace tribute_pay::crypto
