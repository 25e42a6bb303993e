// The digests of vorn-batch, from OpenSSL's libcrypto: MD5, SHA-1 and SHA-256 of each image
// (SHA-256 also as Authenticode hashes it), MD5 of the import hash and of each section.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::batch {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::array<unsigned char, 32> finish();  // and ready for the next input

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(const void* data, std::size_t size);
    std::array<unsigned char, 20> finish();  // and ready for the next input

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(std::string_view data);
    std::array<unsigned char, 16> finish();  // and ready for the next input

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, as sha256sum and pefile write digests.
std::string hex(const unsigned char* bytes, std::size_t size);
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& digest) {
    return hex(digest.data(), N);
}

}  // namespace vorn::batch
