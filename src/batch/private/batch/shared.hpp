// The batch over hosts that see FOLDER and REPORTS at this machine's paths: each host's workers
// put the reports into REPORTS themselves, and only paths and index lines travel.
#pragma once

#include <vector>

#include "batch/batch.hpp"
#include "batch/controller.hpp"
#include "batch/ssh.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

// Writes the probe that a host must read back to share this machine's storage at the top of
// REPORTS, which it makes if need be; false when it cannot. `remove_probe` takes it away, and
// REPORTS too when it made it and the batch does not go on.
bool write_probe(const Options& options, Probe& probe);
void remove_probe(const Options& options, const Probe& probe, bool going_on);

// Runs the batch begun in `batch` over the hosts that are not dropped, one session each; the
// exit status.
int run_shared(Batch& batch, const std::vector<Host>& hosts, const sys::PrivateFolder& tmp,
               const Options& options, int wake);
// The same over hosts that do not share it: the images are shipped to them, and their reports
// come back, each straight into its place.
int run_ship(Batch& batch, const std::vector<Host>& hosts, const sys::PrivateFolder& tmp,
             const Options& options, int wake);

}  // namespace vorn::batch
