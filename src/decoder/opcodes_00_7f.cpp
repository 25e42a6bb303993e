// Opcode handlers: not yet decoded, every byte takes the dispatch's default.
#include "decode_context.hpp"

namespace vorn {

const uint8_t* decode_00_7f(Decode& d, const uint8_t* p) { return decode_unknown(d, p); }

}  // namespace vorn
