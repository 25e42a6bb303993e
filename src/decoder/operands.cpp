// Operand decoders (not yet implemented).
#include "operands.hpp"

#include "name_table.hpp"

namespace vorn {

const char* register_name(const InstructionInfo& info, unsigned number) {
    return name_at(info.operand_size < 0 ? kRegisters32 : kRegisters16, number & 7);
}

}  // namespace vorn
