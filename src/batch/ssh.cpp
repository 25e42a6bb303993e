#include "batch/ssh.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "batch/messages.hpp"

namespace vorn::batch {
namespace {

// ssh's defaults wait on a dead host for as long as TCP does: minutes, or for ever.
constexpr const char* kConnectTimeout = "-o ConnectTimeout=10";
constexpr const char* kAlive = "-o ServerAliveInterval=5 -o ServerAliveCountMax=3";

// The characters of a login ([user@]host[:port], IPv6 in brackets) and of ssh's own words in an
// "SSH-COMMAND LOGIN" line; nothing a shell would read as more than a word.
bool login_text(const std::string& text) {
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
            std::strchr("._-@:[]%+=,/ \t", c) == nullptr) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t", start)) != std::string::npos) {
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::string hex(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The last non-empty line of `text`, carriage returns left out.
std::string last_line(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

bool read_hosts(const std::string& file, std::vector<Host>& hosts, std::string& why) {
    std::string text;
    if (const int error = sys::read_file(AT_FDCWD, file, text, 1 << 20)) {
        why = "cannot read the hosts file " + escaped(file) + ": " + reason(error);
        return false;
    }
    std::size_t start = 0;
    uint64_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        Host host;
        host.line = line;
        host.login = line;
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && slash > 0 &&
            line.find_first_not_of("0123456789") == slash) {
            host.login = line.substr(slash + 1);
            host.slots = std::max<uint64_t>(1, std::strtoull(line.c_str(), nullptr, 10));
        }
        // ":" is this machine; else a login, or ssh's own command and options before it.
        const std::vector<std::string> parts = words(host.login);
        const bool ok = host.login == ":" ||
                        (!parts.empty() && login_text(host.login) && parts.back()[0] != '-' &&
                         parts.back().find('/') == std::string::npos);
        if (ok && host.login != ":") {
            host.address = parts.back();
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                host.command += (i == 0 ? "" : " ") + parts[i];
            }
        }
        if (!ok) {
            why = escaped(file) + ":" + std::to_string(number) + ": not a login: '" +
                  escaped(line) + "'";
            return false;
        }
        hosts.push_back(host);
    }
    if (hosts.empty()) {
        why = "no host in " + escaped(file);
        return false;
    }
    return true;
}

const std::string& remote_command() {
    static const std::string command = [] {
        const char* remote = std::getenv("VORN_BATCH_REMOTE");
        return std::string(remote != nullptr && *remote != '\0' ? remote : kName);
    }();
    return command;
}

std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

// ssh's words for the host at `address` ([user@]host[:port]): "-p PORT HOST" where it has a port,
// as GNU parallel reads such a login.
std::string ssh_target(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    const bool port = colon != std::string::npos && colon + 1 < address.size() &&
                      address.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                      (address[colon - 1] == ']' || address.find(':') == colon);
    if (!port) return shell_quoted(address);
    std::string host = address.substr(0, colon);
    host.erase(std::remove(host.begin(), host.end(), '['), host.end());
    host.erase(std::remove(host.begin(), host.end(), ']'), host.end());
    return "-p " + address.substr(colon + 1) + " " + shell_quoted(host);
}

// The options that `ssh` (a command in shell words) lacks for `address`: what it says itself,
// then what the ssh config says (ssh -G prints it without connecting).
std::string missing_options(const std::string& ssh, const std::string& address) {
    bool timeout_set = lower(ssh).find("connecttimeout") != std::string::npos;
    bool alive_set = lower(ssh).find("serveralive") != std::string::npos;
    if (!timeout_set || !alive_set) {
        sys::Fd out;
        sys::Fd in;
        sys::Child child;
        if (sys::make_pipe(out, in) == 0 &&
            child.spawn({"/bin/sh", "-c", "exec " + ssh + " -G " + ssh_target(address)},
                        -1,
                        in.get(),
                        -1) == 0) {
            in.reset();
            std::string said;
            char piece[4096];
            for (ssize_t n; (n = sys::read_some(out.get(), piece, sizeof piece)) > 0;)
                said.append(piece, static_cast<std::size_t>(n));
            if (child.wait() == 0) {
                timeout_set =
                    timeout_set || said.find("\nconnecttimeout none\n") == std::string::npos;
                alive_set =
                    alive_set || said.find("\nserveraliveinterval 0\n") == std::string::npos;
            }
        }
    }
    std::string options;
    if (!timeout_set) options += std::string(" ") + kConnectTimeout;
    if (!alive_set) options += std::string(" ") + kAlive;
    return options;
}

}  // namespace

int write_ssh(std::vector<Host>& hosts, const sys::PrivateFolder& tmp) {
    const char* given = std::getenv("PARALLEL_SSH");
    const std::string default_ssh = given != nullptr && *given != '\0' ? given : "ssh";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        Host& host = hosts[i];
        if (host.login == ":") continue;
        const std::string ssh = host.command.empty() ? default_ssh : host.command;
        const std::string script =
            "#!/bin/sh\nexec " + ssh + missing_options(ssh, host.address) + " \"$@\"\n";
        const std::string name = "ssh." + std::to_string(i);
        int error = 0;
        sys::Fd fd =
            sys::open_at(tmp.fd(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error, 0700);
        if (!fd.ok()) return error;
        error = sys::write_all(fd.get(), script);
        const int closed = fd.close();
        if (error != 0 || closed != 0) return error != 0 ? error : closed;
    }
    return 0;
}

std::string ssh_log_name(const std::string& address) { return "log." + hex(address); }

std::string last_words(const sys::PrivateFolder& tmp, const Host& host) {
    std::string text;
    sys::read_file(tmp.fd(), ssh_log_name(host.address), text, 1 << 20);
    return last_line(text);
}

std::string on_host(const std::vector<Host>& hosts, std::size_t i, const sys::PrivateFolder& tmp,
                    const std::string& command) {
    // This machine, in GNU parallel's terms: a command of one word is exec'd, a list is not.
    if (hosts[i].login == ":") {
        return (command.find(';') == std::string::npos ? "exec " : "") + command;
    }
    return "exec " + shell_quoted(tmp.path() + "/ssh." + std::to_string(i)) + " " +
           ssh_target(hosts[i].address) + " " + shell_quoted(command);
}

void check_versions(std::vector<Host>& hosts, const sys::PrivateFolder& tmp, unsigned timeout,
                    const Probe* probe) {
    std::vector<sys::Child> children(hosts.size());
    std::vector<int> status(hosts.size(), -1);
    std::vector<int> errors(hosts.size(), 0);
    std::string command = shell_quoted(remote_command()) + " --version";
    if (probe != nullptr) {
        // The probe's content and a newline where the host sees both; nothing where it does not.
        command += " || exit; { cat -- " + shell_quoted(probe->path) + " && test -d " +
                   shell_quoted(probe->folder) + " && echo; } 2>/dev/null; exit 0";
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        int error = 0;
        // The answer alone on standard output; what ssh says (a first contact's "Permanently
        // added" among it) goes to the host's log.
        const sys::Fd out = sys::open_at(
            tmp.fd(), "version." + std::to_string(i), O_WRONLY | O_CREAT | O_TRUNC, error, 0600);
        const sys::Fd err = sys::open_at(
            tmp.fd(), ssh_log_name(hosts[i].address), O_WRONLY | O_CREAT | O_APPEND, error, 0600);
        // Through the host's own ssh, as the batch will log in.
        errors[i] =
            out.ok()
                ? children[i].spawn(
                      {"/bin/sh", "-c", on_host(hosts, i, tmp, command)}, -1, out.get(), err.get())
                : error;
    }
    const int64_t until = sys::now_ms() + int64_t{timeout} * 1000;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const int64_t left = std::max<int64_t>(0, until - sys::now_ms());
        status[i] = children[i].wait(static_cast<int>(left));  // -2: no answer in time
    }
    const std::string want = std::string(kName) + " " VORN_VERSION "\n";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::string said;
        sys::read_file(tmp.fd(), "version." + std::to_string(i), said, 1 << 16);
        const bool answered = status[i] == 0 && said.compare(0, want.size(), want) == 0;
        if (answered && (said == want || probe != nullptr)) {
            // Another file at the probe's path is another machine's storage.
            hosts[i].shares = probe != nullptr && said == want + probe->content + "\n";
            continue;
        }
        std::string why;
        if (errors[i] != 0) {
            why = "cannot ask it: " + reason(errors[i]);
        } else if (status[i] == -2) {
            why = "no answer in " + std::to_string(timeout) + " s";
        } else if (!said.empty()) {
            why = "it answered '" + escaped(last_line(said)) + "'";
        } else {
            why = last_words(tmp, hosts[i]);
            if (why.empty()) why = "exit status " + std::to_string(WEXITSTATUS(status[i]));
        }
        hosts[i].dropped = true;
        say(escaped(hosts[i].login) + ": dropped: cannot run " + escaped(remote_command()) +
            " " VORN_VERSION ": " + escaped(why));
    }
}

}  // namespace vorn::batch
