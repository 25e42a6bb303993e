// RVA to file offset mapping (not yet implemented).
#include "report.hpp"

namespace vorn {

uint32_t rva_to_offset(uint32_t, SectionTable) { return 0; }

}  // namespace vorn
