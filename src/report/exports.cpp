// Export table report (not yet implemented: prints nothing).
#include "report.hpp"

namespace vorn {

void print_exports(Output&, const ImageFile&, uint32_t, SectionTable, IMAGE_EXPORT_DIRECTORY&) {}

}  // namespace vorn
