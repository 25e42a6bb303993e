// ssdeep over libfuzzy's streaming state, TLSH over libtlsh's class. Each keeps one state for
// the whole input; finish() reads the digest out and starts a fresh state for the next input.
#include "batch/fuzzy.hpp"

#include <fuzzy.h>
#include <tlsh.h>

#include <cstdint>
#include <limits>
#include <new>

namespace vorn::batch {

struct Ssdeep::State {
    fuzzy_state* fuzzy = nullptr;
    bool failed = false;  // libfuzzy refused an update: its state may be used for nothing else

    static fuzzy_state* fresh() {
        fuzzy_state* state = fuzzy_new();
        if (state == nullptr) throw std::bad_alloc();
        return state;
    }
};

Ssdeep::Ssdeep() : state_(std::make_unique<State>()) { state_->fuzzy = State::fresh(); }
Ssdeep::~Ssdeep() { fuzzy_free(state_->fuzzy); }

void Ssdeep::update(const void* data, std::size_t size) {
    if (state_->failed || size == 0) return;
    if (fuzzy_update(state_->fuzzy, static_cast<const unsigned char*>(data), size) != 0) {
        state_->failed = true;
    }
}

std::string Ssdeep::finish() {
    // The flags that the ssdeep tool uses: runs of a character kept, the second part cut.
    char digest[FUZZY_MAX_RESULT] = {};
    const bool ok = !state_->failed && fuzzy_digest(state_->fuzzy, digest, 0) == 0;
    fuzzy_state* next = State::fresh();
    fuzzy_free(state_->fuzzy);
    state_->fuzzy = next;
    state_->failed = false;
    return ok ? std::string(digest) : std::string();
}

// The form printed is what TLSH 3.4.4 prints: 70 hexadecimal digits, the header (checksum,
// length, quartile ratios) first. TLSH 4 and the services that show its hashes (VirusTotal's
// "tlsh" field) print "T1" and then the same 70 digits for the same input; "T1" is its version
// of this very layout, not another hash. TLSH 4 also hashes inputs of 50 to 255 bytes, where
// 3.4.4 gives none.
struct Tlsh::State {
    ::Tlsh tlsh;
    uint64_t length = 0;  // fed so far
};

// libtlsh counts the bytes fed in an unsigned int: beyond that its length field would state the
// count modulo 2^32, a small input's (its tool, likewise, hashes only that many leading bytes).
// Such an input gets no hash, and is fed no more.
constexpr uint64_t kTlshMaxLength = std::numeric_limits<unsigned int>::max();

Tlsh::Tlsh() : state_(std::make_unique<State>()) {}
Tlsh::~Tlsh() = default;

void Tlsh::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (state_->length > kTlshMaxLength) return;
    if (size > kTlshMaxLength - state_->length) {
        state_->length = kTlshMaxLength + 1;
        return;
    }
    state_->length += size;
    state_->tlsh.update(bytes, static_cast<unsigned int>(size));
}

std::string Tlsh::finish() {
    std::string hash;
    if (state_->length <= kTlshMaxLength) {
        state_->tlsh.final();
        char text[TLSH_STRING_BUFFER_LEN] = {};
        hash = state_->tlsh.getHash(text, sizeof text);  // "" under 256 bytes or too uniform
    }
    state_->tlsh.reset();
    state_->length = 0;
    return hash;
}

}  // namespace vorn::batch
