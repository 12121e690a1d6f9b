#include "tribute_pay/webhook/hmac_sha256.hpp"

#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"

#include <cstring>

#if TRIBUTE_PAY_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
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

Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* message,
                   std::size_t message_size) {
    Digest out;
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key, static_cast<int>(key_size), message, message_size, out.data(), &length) ||
        length != out.size())
        throw std::bad_alloc();  // libcrypto fails here only when it cannot allocate
    return out;
}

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
