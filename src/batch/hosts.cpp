// The batch over ssh hosts: the hosts file read, each host's ssh written, every host asked for
// its version, with a probe of shared storage, before anything begins. Where every host sees
// FOLDER and REPORTS as this machine does, each writes its reports into REPORTS itself
// (shared.cpp); else the images are shipped to them and the reports come back (ship.cpp). Either
// way each host is one worker of the pool, on one ssh session.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "batch/controller.hpp"
#include "batch/messages.hpp"
#include "batch/shared.hpp"
#include "batch/ssh.hpp"

namespace vorn::batch {
namespace {

// Which hosts share this machine's storage, by the probe each reads back in its version check,
// before the batch begins: a batch that cannot go on leaves no REPORTS it made. False, with the
// exit status, when it cannot; `shared` says how it goes.
bool check_hosts(std::vector<Host>& hosts, const sys::PrivateFolder& tmp, const Options& options,
                 bool& shared, int& status) {
    status = 2;
    Probe probe;
    const bool probed = options.storage != Storage::ship && write_probe(options, probe);
    if (options.storage == Storage::shared && !probed) {
        say("--shared: cannot write a probe into " + escaped(options.reports));
        return false;
    }
    check_versions(hosts, tmp, options.host_timeout, probed ? &probe : nullptr);
    shared = probed;
    bool any = false;
    bool refused = false;
    for (const Host& host : hosts) {
        if (host.dropped) continue;
        any = true;
        if (host.shares) continue;
        shared = false;
        if (options.storage != Storage::shared) continue;
        say(escaped(host.login) + ": does not see " + escaped(probe.path) + " or " +
            escaped(probe.folder) + " (--shared)");
        refused = true;
    }
    if (!any) say("no host of " + escaped(options.hosts) + " can run " + kName + " " VORN_VERSION);
    any = any && !refused;
    remove_probe(options, probe, any);
    if (any) status = 0;
    return any;
}

}  // namespace

int run_hosts(const Options& options) {
    set_message_fd(options.message_fd);
    sys::arm_faults("VORN_BATCH_FAULT");
    std::vector<Host> hosts;
    std::string why;
    if (!read_hosts(options.hosts, hosts, why)) {
        say(why);
        return 2;
    }
    const int wake = Interrupts::install();
    const sys::PrivateFolder tmp(kName);
    if (!tmp.ok()) {
        say("cannot make a private folder: " + reason(tmp.error()));
        return 2;
    }
    if (const int error = write_ssh(hosts, tmp)) {
        say("cannot write the ssh command of the hosts: " + reason(error));
        return 2;
    }
    bool shared = false;
    int status = 0;
    if (!check_hosts(hosts, tmp, options, shared, status)) return status;
    Batch batch(options);
    if (!batch.begin(status)) return status;
    return shared ? run_shared(batch, hosts, tmp, options, wake)
                  : run_ship(batch, hosts, tmp, options, wake);
}

}  // namespace vorn::batch
