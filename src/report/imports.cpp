// Import table report (not yet implemented: prints nothing).
#include "report.hpp"

namespace vorn {

void print_imports(Output&, const ImageFile&, uint32_t, SectionTable) {}

}  // namespace vorn
