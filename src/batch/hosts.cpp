#include "batch/batch.hpp"
namespace vorn::batch {
int run_hosts(const Options&) { return 2; }
int serve_chunk() { return 2; }
}  // namespace vorn::batch
