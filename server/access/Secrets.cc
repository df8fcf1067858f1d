// Hashes and random tokens: Argon2id (libargon2) for passwords, SHA-256
// (OpenSSL's libcrypto) for tokens, which are random enough that a fast
// digest keeps them as safe as a slow one would.
#include <argon2.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <zezavu.h>

#include "access/Access.h"

namespace zezavu_server {

namespace {

// OWASP's lowest recommended Argon2id cost: 19 MiB, two passes, one lane.
constexpr uint32_t kPasses = 2;
// Memory cost in KiB, the unit argon2 takes.
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kLanes = 1;
// Salt and raw hash lengths in bytes; both end up inside the encoded string.
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Loops because getrandom may return fewer bytes than asked, retries after a signal and throws on
// any other error.
void random_bytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t k = getrandom(out + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) throw zezavu::Error(zezavu::unknown_error, std::string("Could not draw random bytes: ") + strerror(errno));
        got += static_cast<size_t>(k);
    }
}

// Lowercase, two digits per byte, high half first: byte 0xA5 gives "a5".
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

// A fresh salt per call makes two hashes of one password differ; the encoded result carries
// parameters and salt, so `password_matches` needs nothing else.
std::string hash_password(const std::string& password) {
    unsigned char salt[kSaltBytes];
    random_bytes(salt, sizeof salt);
    const size_t length = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
    std::vector<char> encoded(length);
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt,
                                         sizeof salt, kHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK)
        throw zezavu::Error(zezavu::unknown_error, std::string("Could not hash the password: ") + argon2_error_message(rc));
    // Copies up to the terminator argon2 writes, not the whole buffer.
    return std::string(encoded.data());
}

bool password_matches(const std::string& encoded, const std::string& password) {
    // Any hash not in Argon2id's encoded form, such as "!" or empty, never matches.
    if (encoded.compare(0, 10, "$argon2id$") != 0) return false;
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string new_token() {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    // 32 random bytes give 64 hex characters.
    return hex(bytes, sizeof bytes);
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        throw zezavu::InternalErr(__FILE__, __LINE__, "SHA-256 failed.");
    // n is 32 for SHA-256, so the text has the 64 characters the tokens file requires of a digest.
    return hex(digest, n);
}

}  // namespace zezavu_server
