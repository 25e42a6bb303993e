// The fuzzy hashes of vorn-batch, in the forms that analysts' tools print and search by: ssdeep's
// (libfuzzy) and TLSH's (libtlsh 3.4.4). Both stream the image's bytes as they are read, with no
// copy of the input and no allocation per update.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vorn::batch {

// The digest that the ssdeep tool prints in its hash column, "blocksize:hash:hash", its second
// part cut to 32 characters ("3::" for no bytes at all). "" when libfuzzy gives none.
class Ssdeep {
public:
    Ssdeep();
    ~Ssdeep();
    Ssdeep(const Ssdeep&) = delete;
    Ssdeep& operator=(const Ssdeep&) = delete;
    void update(const void* data, std::size_t size);
    std::string finish();  // and ready for the next input

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The hash that the tlsh tool of TLSH 3.4.4 prints for a file: 70 upper-case hexadecimal digits
// (128 buckets, a checksum of one byte). "" when TLSH gives none: under 256 bytes, too little
// variety, or more bytes than its 32-bit length holds.
class Tlsh {
public:
    Tlsh();
    ~Tlsh();
    Tlsh(const Tlsh&) = delete;
    Tlsh& operator=(const Tlsh&) = delete;
    void update(const void* data, std::size_t size);
    std::string finish();  // and ready for the next input

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorn::batch
