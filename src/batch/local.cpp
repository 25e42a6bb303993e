// The batch on this machine: find, skip what is done, hand the rest to the workers.
#include <algorithm>

#include "batch/controller.hpp"
#include "batch/messages.hpp"

namespace vorn::batch {

int run_local(const Options& options) {
    set_message_fd(options.message_fd);
    sys::arm_faults("VORN_BATCH_FAULT");
    const int wake = Interrupts::install();
    Batch batch(options);
    int status = 0;
    if (!batch.begin(status)) return status;
    const std::vector<std::size_t>& todo = batch.todo();
    const unsigned jobs = static_cast<unsigned>(
        std::min<std::size_t>(options.jobs != 0 ? options.jobs : sys::processors(),
                              std::max<std::size_t>(todo.size(), 1)));
    Store& store = batch.store();
    // The temporary names of the images in flight, by image.
    std::vector<std::string> temporaries(batch.images().size());
    {
        Pool pool(batch.folder_fd(), store.temporary_fd(), jobs, options.make_sink);
        std::size_t next = 0;
        const auto done = [&](std::size_t index, Result&& result) {
            batch.publish(index, temporaries[index], std::move(result));
            std::string().swap(temporaries[index]);
        };
        while (batch.stopped() != Stop::interrupted) {
            while (next < todo.size() && batch.stopped() == Stop::no && pool.has_free()) {
                const std::size_t index = todo[next++];
                temporaries[index] = store.temporary();
                pool.give(index, {batch.images()[index].path, temporaries[index]});
            }
            if (pool.busy() == 0) break;
            pool.wait(100, wake, done);
            Interrupts::drain();
            batch.progress(false);
        }
        // Interrupted: the images in flight are dropped, and their files with them.
        for (const std::size_t index : pool.drop()) store.forget(temporaries[index]);
    }
    return batch.end("");
}

}  // namespace vorn::batch
