// vorn-batch [--jobs N] [--hosts FILE] [--redo] FOLDER REPORTS
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "batch/batch.hpp"

namespace {

using vorn::batch::kName;

constexpr const char* kUsage =
    "usage: vorn-batch [--jobs N] [--hosts FILE] [--redo] FOLDER REPORTS";

constexpr const char* kHelp =
    "Writes vorn's report of every PE image under FOLDER (any regular file that starts with\n"
    "MZ) to REPORTS/PATH.txt, byte for byte what `vorn IMAGE` prints, and REPORTS/index.tsv.\n"
    "A report that is complete and no older than its image is not made again.\n"
    "\n"
    "  --jobs N      N images at a time here (default: the processors it may run on);\n"
    "                with --hosts, N chunks at a time in all\n"
    "  --hosts FILE  the hosts of FILE (GNU parallel's --sshloginfile) make the reports\n"
    "  --redo        make every report again\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "Exit status: 0 every image has its report; 1 a report could not be made; 2 a usage\n"
    "error, or a host cannot run vorn-batch; 130 or 143 interrupted (SIGINT, SIGTERM).\n";

// Returns the status 2, so that main() can print the message and leave in one statement.
int usage_error(const std::string& message) {
    const std::string text = std::string(kName) + ": " + message + "\n" + kUsage + "\n";
    vorn::batch::write_fully(2, text.data(), text.size());
    return 2;
}

// Output that cannot be written in full makes the exit status 1.
int print(const std::string& text) {
    return vorn::batch::write_fully(1, text.data(), text.size()) ? 0 : 1;
}

// Takes the value of "--name VALUE" or "--name=VALUE" at args[i].
bool option_value(std::string_view name, int argc, char** argv, int& i, std::string& value,
                  bool& taken) {
    const std::string_view arg = argv[i];
    taken = false;
    // False comes back only when the name is the last argument. An argument that is not this
    // option gives true with `taken` false, and the caller tries the next option.
    if (arg == name) {
        if (i + 1 >= argc) return false;
        // Moves the caller's index onto the value, so that its loop does not read the value as an
        // argument of its own.
        value = argv[++i];
        taken = true;
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
               arg[name.size()] == '=') {
        // For "--jobs=8" the name has 6 characters, so the value starts at 7. "--jobsx=8" does not
        // get here, as its character 6 is not '='.
        value = std::string(arg.substr(name.size() + 1));
        taken = true;
    }
    return true;
}

}  // namespace

// Options come before the folders: the first argument that is not an option ends the loop, and
// exactly two must remain from there.
int main(int argc, char** argv) {
    vorn::batch::Options options;
    std::string jobs;
    bool jobs_given = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool taken = false;
        // What follows is taken as folders, so a FOLDER whose name starts with a dash can be
        // given.
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") return print(std::string(kUsage) + "\n\n" + kHelp);
        if (arg == "--version") return print(std::string(kName) + " " VORN_VERSION "\n");
        if (arg == "--serve") {
            // Has to stand alone: argc is 2 only for the program's name and --serve.
            if (argc != 2) return usage_error("--serve takes no other argument");
            return vorn::batch::serve_chunk();
        }
        if (arg == "--redo") {
            options.redo = true;
            continue;
        }
        if (!option_value("--jobs", argc, argv, i, jobs, taken)) {
            return usage_error("--jobs needs a number");
        }
        if (taken) {
            jobs_given = true;
            continue;
        }
        if (!option_value("--hosts", argc, argv, i, options.hosts, taken)) {
            return usage_error("--hosts needs a file");
        }
        if (taken) continue;
        // A lone "-" is not an option; it ends the loop as FOLDER.
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error("unknown option " + std::string(arg));
        break;
    }
    if (argc - i != 2) return usage_error("two arguments wanted, FOLDER and REPORTS");
    if (jobs_given) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(jobs.data(), jobs.data() + jobs.size(), value);
        // The number must fill the whole text: "12x" stops early, "-1" and an empty value do not
        // parse, and "08" is refused for its leading zero. A number too large for unsigned fails
        // in from_chars itself.
        if (ec != std::errc() || end != jobs.data() + jobs.size() || value == 0 || jobs[0] == '0' ||
            value > 4096) {
            return usage_error("--jobs wants a count from 1 to 4096, not '" + jobs + "'");
        }
        options.jobs = value;
    }
    options.folder = argv[i];
    options.reports = argv[i + 1];
    struct stat st {};
    // stat() follows links, so FOLDER itself may be a symbolic link to a folder.
    if (stat(options.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return usage_error("no folder '" + options.folder + "'");
    }
    if (!options.hosts.empty()) {
        // Tested here so that a wrong name is a usage error before any work starts.
        if (access(options.hosts.c_str(), R_OK) != 0) {
            return usage_error("cannot read the hosts file '" + options.hosts + "'");
        }
        return vorn::batch::run_hosts(options);
    }
    return vorn::batch::run_local(options);
}
