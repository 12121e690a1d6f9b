#include "tribute_pay/webhook/hmac_sha256.hpp"

#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"

#include <cstring>
#include <new>
#include <vector>

#if TRIBUTE_PAY_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/core_names.h>
#include <openssl/params.h>
#endif
#endif

namespace tribute_pay::crypto {

using pyrt::check;
using pyrt::Ref;

#if TRIBUTE_PAY_OPENSSL

Digest sha256(const std::uint8_t* data, std::size_t size) {
    Digest out;
    SHA256(data, size, out.data());
    return out;
}

#if OPENSSL_VERSION_NUMBER >= 0x30000000L

namespace {

// The MAC under the last key used. Reinitialised without a key, libcrypto's HMAC starts again
// from the key's padded blocks hashed when the key was set, so they are hashed once per key
// rather than at every delivery; a key of other bytes sets up the state afresh.
struct KeptKey {
    EVP_MAC_CTX* ctx = nullptr;
    std::vector<std::uint8_t> key;
    bool ready = false;  // ctx holds `key`
};

KeptKey& kept_key() {
    static KeptKey* kept = new KeptKey();  // never freed: it may be used until the process ends
    return *kept;
}

bool same_key(const std::vector<std::uint8_t>& kept, const std::uint8_t* key, std::size_t size) noexcept {
    // Compared in constant time: a key is a secret even against the one before it.
    return kept.size() == size &&
           equal_in_constant_time(reinterpret_cast<const char*>(kept.data()), reinterpret_cast<const char*>(key), size);
}

}  // namespace

Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size) {
    KeptKey& kept = kept_key();
    if (!kept.ctx) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        kept.ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);  // the context holds its own reference
        if (!kept.ctx) throw std::bad_alloc();
    }
    bool ok;
    if (kept.ready && key_size != 0 && same_key(kept.key, key, key_size)) {
        ok = EVP_MAC_init(kept.ctx, nullptr, 0, nullptr);
    } else {
        kept.ready = false;
        if (!kept.key.empty()) OPENSSL_cleanse(kept.key.data(), kept.key.size());
        char digest_name[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
        static const std::uint8_t empty = 0;  // a key pointer that is never null: null means "the last key"
        ok = EVP_MAC_init(kept.ctx, key_size ? key : &empty, key_size, params);
        if (ok) {
            kept.key.assign(key, key + key_size);
            kept.ready = true;
        }
    }
    Digest out;
    std::size_t length = 0;
    if (!ok || !EVP_MAC_update(kept.ctx, message, message_size) || !EVP_MAC_final(kept.ctx, out.data(), &length, out.size()) ||
        length != out.size()) {
        kept.ready = false;
        throw std::bad_alloc();  // libcrypto fails here only when it cannot allocate
    }
    return out;
}

#else

Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size) {
    Digest out;
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key, static_cast<int>(key_size), message, message_size, out.data(), &length) ||
        length != out.size())
        throw std::bad_alloc();  // libcrypto fails here only when it cannot allocate
    return out;
}

#endif

#else

namespace {

// The interpreter's own modules, by their import names (whatever the host binds in the
// module's namespace): the same libcrypto behind hashlib, or its builtin fallback.
PyObject* own_module(const char* name) {
    Ref module = check(PyImport_ImportModule(name));
    return module.release();  // kept: imported modules live until the interpreter ends
}

Ref bytes_of(const std::uint8_t* data, std::size_t size) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

Digest digest_of(Ref result) {
    Digest out;
    if (!PyBytes_Check(result.get()) || PyBytes_GET_SIZE(result.get()) != static_cast<Py_ssize_t>(out.size()))
        pyrt::PyError::raise(PyExc_SystemError, "a SHA-256 digest is 32 bytes");
    std::memcpy(out.data(), PyBytes_AS_STRING(result.get()), out.size());
    return out;
}

}  // namespace

// hashlib.sha256(data).digest()
Digest sha256(const std::uint8_t* data, std::size_t size) {
    static PyObject* hashlib = own_module("hashlib");
    Ref hasher = check(PyObject_CallMethod(hashlib, "sha256", "N", bytes_of(data, size).release()));
    return digest_of(check(PyObject_CallMethod(hasher.get(), "digest", nullptr)));
}

// hmac.digest(key, message, "sha256")
Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size) {
    static PyObject* hmac = own_module("hmac");
    return digest_of(check(PyObject_CallMethod(hmac, "digest", "NNs", bytes_of(key, key_size).release(),
                                               bytes_of(message, message_size).release(), "sha256")));
}

#endif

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
