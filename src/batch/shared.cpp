/*
 * Runs a batch over hosts that reach FOLDER and REPORTS by the same absolute paths as this
 * machine. write_probe leaves a file of random content in REPORTS and notes its path and content
 * in the Probe, from which remove_probe later deletes it. run_shared turns each host that is not
 * dropped into a Remote running `--serve-shared` there, hands them all to one Pool and lets drive
 * work the batch through it. Once that pool is destroyed, it removes the hosts' temporary folders
 * and ends the batch with the number of hosts lost.
 */
#include "batch/shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "batch/messages.hpp"
#include "batch/pool.hpp"
#include "batch/store.hpp"

namespace vorn::batch {
namespace {

// The jobs a host holds at once: a host's many workers and its round trip want far more than
// one worker here.
constexpr std::size_t kHostDepth = 4096;
constexpr std::size_t kAhead = 16384;
constexpr const char* kProbe = ".vorn-batch-probe.";

std::string absolute(const std::string& path) { return sys::absolute_path(path); }

// Gives 48 hex digits, two for each of the 24 bytes, high half first: 0xa7 becomes "a7".
std::string random_text() {
    unsigned char raw[24] = {};
    int error = 0;
    const sys::Fd fd = sys::open_at(AT_FDCWD, "/dev/urandom", O_RDONLY, error);
    if (fd.ok()) sys::read_exact(fd.get(), raw, sizeof raw);
    std::string text;
    for (const unsigned char b : raw) {
        static constexpr char kHex[] = "0123456789abcdef";
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// A host's own folder below REPORTS' temporary one, for its workers' unnamed reports.
std::string host_folder(std::size_t i) {
    std::string name = "h";
    name += std::to_string(i);
    return name;
}

}  // namespace

bool write_probe(const Options& options, Probe& probe) {
    // True only when this call made the folder: for a REPORTS that stood before, mkdir fails, and
    // remove_probe then leaves it in place.
    probe.made_reports = mkdir(options.reports.c_str(), 0755) == 0;
    const std::string reports = absolute(options.reports);
    probe.folder = absolute(options.folder);
    if (reports.empty() || probe.folder.empty()) return false;
    // Random, as its content: two batches into one REPORTS do not meet here.
    probe.content = random_text();
    probe.path = reports + "/" + kProbe + probe.content.substr(0, 16);
    int error = 0;
    sys::Fd fd =
        sys::open_at(AT_FDCWD, probe.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, error, 0644);
    if (fd.ok()) error = sys::write_all(fd.get(), probe.content);
    // A network file system may report a failed write only at close, so its result counts too.
    const int closed = fd.close();
    if (error == 0 && closed == 0) return true;
    remove_probe(options, probe, false);
    return false;
}

// With `going_on` the folder stays for the batch to use; otherwise rmdir takes it only if it is
// empty.
void remove_probe(const Options& options, const Probe& probe, bool going_on) {
    if (!probe.path.empty()) unlink(probe.path.c_str());
    if (probe.made_reports && !going_on) rmdir(options.reports.c_str());
}

int run_shared(Batch& batch, const std::vector<Host>& hosts, const sys::PrivateFolder& tmp,
               const Options& options, int wake) {
    Store& store = batch.store();
    const std::string folder = absolute(options.folder);
    const std::string reports = absolute(options.reports);
    std::vector<Remote> remotes;
    // Owns the descriptors whose bare numbers the remotes carry, so it has to outlive the pool.
    std::vector<sys::Fd> logs;
    // Indexes into `hosts`, not renumbered: if host 1 of three is dropped, the folders are h0 and
    // h2.
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].dropped) continue;
        // The host's line gives its workers, else --jobs, else it has one per processor.
        const uint64_t workers = hosts[i].slots != 0 ? hosts[i].slots : options.jobs;
        const std::string command =
            shell_quoted(remote_command()) + " --serve-shared " + shell_quoted(folder) + " " +
            shell_quoted(reports) + " " + host_folder(i) + " " + std::to_string(workers) + " " +
            std::to_string(options.compress) + (options.database ? " facts" : " sha256");
        int error = 0;
        logs.push_back(sys::open_at(
            tmp.fd(), ssh_log_name(hosts[i].address), O_WRONLY | O_CREAT | O_APPEND, error, 0600));
        const Host* host = &hosts[i];
        Remote remote;
        remote.argv = {"/bin/sh", "-c", on_host(hosts, i, tmp, command)};
        remote.name = host->login;
        remote.log = logs.back().get();
        remote.last_words = [&tmp, host] { return last_words(tmp, *host); };
        remotes.push_back(std::move(remote));
        used.push_back(i);
    }
    std::size_t lost = 0;
    {
        // The inner scope destroys the pool before the folders its hosts' workers used are
        // removed; `lost` is read while it still exists.
        Pool pool(std::move(remotes), kHostDepth, kAhead, options.host_timeout);
        drive(batch, pool, wake);
        lost = pool.dropped();
    }
    for (const std::size_t i : used) sys::remove_tree(store.temporary_fd(), host_folder(i));
    if (batch.stopped() == Stop::reports_full) batch.count_rest();
    return batch.end(", " + std::to_string(lost) + (lost == 1 ? " host" : " hosts") + " lost");
}

}  // namespace vorn::batch
