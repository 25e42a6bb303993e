// The low-level digest functions: the EVP interface would bring in OpenSSL's providers, and
// with them its loader and resolver, into a static program. They are deprecated in OpenSSL 3,
// not removed, and give the same digests with the same assembly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "batch/digest.hpp"

#include <openssl/md5.h>
#include <openssl/sha.h>

namespace vorn::batch {

struct Sha256::State {
    SHA256_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->context); }
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    SHA256_Update(&state_->context, data, size);
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> digest{};
    SHA256_Final(digest.data(), &state_->context);
    SHA256_Init(&state_->context);
    return digest;
}

struct Sha1::State {
    SHA_CTX context;
};

Sha1::Sha1() : state_(std::make_unique<State>()) { SHA1_Init(&state_->context); }
Sha1::~Sha1() = default;

void Sha1::update(const void* data, std::size_t size) { SHA1_Update(&state_->context, data, size); }

std::array<unsigned char, 20> Sha1::finish() {
    std::array<unsigned char, 20> digest{};
    SHA1_Final(digest.data(), &state_->context);
    SHA1_Init(&state_->context);
    return digest;
}

struct Md5::State {
    MD5_CTX context;
};

Md5::Md5() : state_(std::make_unique<State>()) { MD5_Init(&state_->context); }
Md5::~Md5() = default;

void Md5::update(std::string_view data) { MD5_Update(&state_->context, data.data(), data.size()); }

std::array<unsigned char, 16> Md5::finish() {
    std::array<unsigned char, 16> digest{};
    MD5_Final(digest.data(), &state_->context);
    MD5_Init(&state_->context);
    return digest;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace vorn::batch
