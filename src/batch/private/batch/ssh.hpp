// The hosts of a batch: the hosts file, each host's ssh command line, and the version check with
// its probe of shared storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

struct Host {
    std::string line;     // as in the hosts file
    std::string login;    // the line without "N/": ":" (this machine), or [SSH-COMMAND] ADDRESS
    std::string command;  // the line's own ssh command, if it has one
    std::string address;  // [user@]host[:port]
    uint64_t slots = 0;   // N of "N/login"; 0 when the line gives none
    bool dropped = false;
    bool shares = false;  // it sees FOLDER and REPORTS at this machine's paths
};

// What a host must read back to share this machine's storage: a file under REPORTS with a
// random content, and FOLDER, at this machine's absolute paths.
struct Probe {
    std::string path;
    std::string content;
    std::string folder;
    bool made_reports = false;  // REPORTS was made for it
};

// Reads the hosts file: a login a line, as GNU parallel's --sshloginfile, "#" lines and blank
// lines left out. False, with the message in `why`, for a line that is no login.
bool read_hosts(const std::string& file, std::vector<Host>& hosts, std::string& why);

// The command vorn-batch runs on the hosts (VORN_BATCH_REMOTE, else vorn-batch).
const std::string& remote_command();
std::string shell_quoted(const std::string& text);

// Writes the ssh of each host into `tmp`, a script of one name: the line's ssh command, or
// PARALLEL_SSH, or ssh, with a connect timeout and keep-alives where neither it nor the ssh
// config sets them. 0 or the error.
int write_ssh(std::vector<Host>& hosts, const sys::PrivateFolder& tmp);

// Asks each host for its version through its ssh, for at most `timeout` seconds in all; a host
// that does not answer as this program would is dropped, with its reason said. With a probe,
// the same session reads it back, and sets each host's `shares`.
void check_versions(std::vector<Host>& hosts, const sys::PrivateFolder& tmp, unsigned timeout,
                    const Probe* probe = nullptr);

// The shell command that runs `command` (shell words) on host `i` through its ssh.
std::string on_host(const std::vector<Host>& hosts, std::size_t i, const sys::PrivateFolder& tmp,
                    const std::string& command);

// Where what ssh says of the host at `address` is kept in `tmp`, and the last line of it.
std::string ssh_log_name(const std::string& address);
std::string last_words(const sys::PrivateFolder& tmp, const Host& host);

}  // namespace vorn::batch
