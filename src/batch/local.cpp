// The batch on this machine: the walk streams into the workers, which put their reports in place
// themselves; the controller skips what is done, hands out work in batches and notes results.
#include <poll.h>

#include <algorithm>
#include <string_view>

#include "batch/controller.hpp"
#include "batch/messages.hpp"

namespace vorn::batch {
namespace {

// The jobs a worker holds at once (of small images; the pool bounds their bytes too): enough
// to keep it busy through a few of the controller's rounds.
constexpr std::size_t kDepth = 256;
// The walk runs this far ahead of the workers, so that they can work in different folders.
constexpr std::size_t kAhead = 16384;
constexpr std::size_t kRound = 1024;
// Once the walk is as far ahead as it may go, the controller looks at the results this often, so
// that each look takes many.
constexpr int kNapMs = 1;

void nap(int wake) {
    pollfd ready{wake, POLLIN, 0};
    poll(&ready, 1, kNapMs);
}

}  // namespace

void drive(Batch& batch, Pool& pool, int wake) {
    // The images in flight, by the id the pool knows them by; ids are used again.
    std::vector<Image> flight;
    std::vector<std::size_t> free_ids;
    const auto done = [&](std::size_t id, Result&& result) {
        batch.finish(flight[id], std::move(result));
        flight[id] = Image{};
        free_ids.push_back(id);
    };
    // The images of one folder are a group.
    uint64_t group = 0;
    std::string folder;
    bool walking = true;
    while (batch.stopped() != Stop::interrupted) {
        // No more than a round's worth at a time: the workers start on the first at once.
        for (std::size_t round = 0;
             walking && batch.stopped() == Stop::no && pool.room() > 0 && round < kRound;
             ++round) {
            Image image;
            codec::Expect expect;
            if (!batch.next(image, expect)) {
                walking = false;
                break;
            }
            std::size_t id = flight.size();
            if (!free_ids.empty()) {
                id = free_ids.back();
                free_ids.pop_back();
            } else {
                flight.emplace_back();
            }
            const std::string_view path = image.path;
            const std::string_view in = path.substr(0, path.rfind('/') + 1);
            if (in != folder) {
                folder = in;
                ++group;
            }
            // The size of an image is known here only when index.tsv gives it.
            const uint64_t bytes = expect.identity.size;
            flight[id] = std::move(image);
            pool.give(id, {flight[id].path, {}, bytes, group, expect});
        }
        if (batch.stopped() == Stop::reports_full) {
            // Not handed out, yet counted.
            for (auto& [id, job] : pool.hold()) {
                batch.count(flight[id], job.expect);
                flight[id] = Image{};
                free_ids.push_back(id);
            }
        }
        if (pool.busy() == 0) break;
        pool.wait(100, wake, done);
        Interrupts::drain();
        batch.tick();
        if (pool.room() == 0 && batch.stopped() == Stop::no) nap(wake);
    }
    // Interrupted: each worker ends after the report in its hands, which is noted.
    if (batch.stopped() == Stop::interrupted) pool.stop(done);
}

int run_local(const Options& options) {
    set_message_fd(options.message_fd);
    sys::arm_faults("VORN_BATCH_FAULT");
    const int wake = Interrupts::install();
    Batch batch(options);
    int status = 0;
    if (!batch.begin(status)) return status;
    Store& store = batch.store();
    const unsigned jobs = options.jobs != 0 ? options.jobs : sys::processors();
    {
        Pool pool({batch.folder_fd(),
                   store.fd(),
                   store.temporary_fd(),
                   static_cast<int>(options.compress),
                   options.database},
                  jobs,
                  options.make_sink,
                  kDepth,
                  kAhead);
        drive(batch, pool, wake);
    }
    // REPORTS took no more: the rest of the walk is counted, and no report is tried.
    if (batch.stopped() == Stop::reports_full) batch.count_rest();
    return batch.end("");
}

}  // namespace vorn::batch
