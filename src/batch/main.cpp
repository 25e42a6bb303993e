// vorn-batch [--jobs N] [--hosts FILE [--shared | --ship] | --slurm [--slurm-tasks N]]
//            [--host-timeout SECONDS] [--files-from LIST [--null]] [--redo]
//            [--compress[=LEVEL]] [--no-database] FOLDER REPORTS
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "batch/batch.hpp"

namespace {

using vorn::batch::kName;

// Ends without a newline: usage_error() adds one, and --help puts a blank line between it and
// kHelp.
constexpr const char* kUsage =
    "usage: vorn-batch [--jobs N] [--hosts FILE [--shared | --ship] | --slurm [--slurm-tasks N]]\n"
    "                  [--host-timeout SECONDS] [--files-from LIST [--null]] [--redo]\n"
    "                  [--compress[=LEVEL]] [--no-database] FOLDER REPORTS";

// Ends with its own newline, so --help prints it as it stands. The limits and defaults told here
// are literals again in parse_options() and in Options (19 for --compress, 86400 and 60 for
// --host-timeout): change them together.
constexpr const char* kHelp =
    "Writes vorn's report of every PE image under FOLDER (any regular file that starts with\n"
    "MZ) to REPORTS/PATH.txt, byte for byte what `vorn IMAGE` prints, REPORTS/index.tsv, and\n"
    "REPORTS/index.sqlite, a SQLite database of their headers, sections, imports and exports.\n"
    "A report is not made again while its image is unchanged and the report is whole.\n"
    "\n"
    "  --jobs N                N images at a time here (default: the processors it may run\n"
    "                          on); with --hosts, on each host whose line in FILE gives no\n"
    "                          count, N images at a time (default: its processors); with\n"
    "                          --slurm, the CPUs of each task (default 4, or "
    "SBATCH_CPUS_PER_TASK)\n"
    "  --hosts FILE            the hosts of FILE (GNU parallel's --sshloginfile) make the\n"
    "                          reports; where every host sees FOLDER and REPORTS at the same\n"
    "                          paths, each writes its reports into REPORTS itself\n"
    "  --shared                with --hosts, insist that every host sees them so\n"
    "  --ship                  with --hosts, send the images and bring the reports back, even\n"
    "                          where the hosts see FOLDER and REPORTS\n"
    "  --slurm                 as a Slurm array job (sbatch; its settings from SBATCH_*), FOLDER\n"
    "                          and REPORTS at the same paths on every node\n"
    "  --slurm-tasks N         with --slurm, N tasks (default: one for 50,000 images, at most\n"
    "                          1000)\n"
    "  --host-timeout SECONDS  with --hosts, a host from which nothing came for this long is\n"
    "                          dropped; it bounds the version check too\n"
    "                          (default 60, at most 86400)\n"
    "  --files-from LIST       only the paths that LIST names, relative to FOLDER, one a line\n"
    "                          (- for standard input)\n"
    "  --null                  the paths of LIST end with NUL, not a newline\n"
    "  --redo                  make every report again\n"
    "  --compress[=LEVEL]      each report as REPORTS/PATH.txt.zst, one zstd frame made where\n"
    "                          the report is made, at LEVEL 1 to 19 (default 1); `zstd -dc`\n"
    "                          gives the report\n"
    "  --no-database           no REPORTS/index.sqlite; one there is removed, since it would\n"
    "                          fall behind the reports\n"
    "  -h, --help              this text\n"
    "  --version               the version\n"
    "\n"
    "Exit status: 0 every image has its report; 1 a report could not be made, a file could\n"
    "not be read, REPORTS takes no more files, or index.tsv, index.sqlite or the summary\n"
    "could not be written; 2 a usage error (a refused --files-from list or hosts-file line\n"
    "among them), FOLDER, REPORTS or index.sqlite cannot be opened or made, REPORTS is in use\n"
    "by another run, no host can run vorn-batch, with --shared a host does not see REPORTS,\n"
    "or with --slurm no sbatch or the job refused; 130 or 143 interrupted (SIGINT, SIGTERM).\n";

// The status comes back as 2 so that main() can return the call itself, and parse_options() its
// negative. It writes straight to descriptor 2, since the options may be only half read by then.
int usage_error(const std::string& message) {
    vorn::batch::write_text(2, std::string(kName) + ": " + message + "\n" + kUsage + "\n");
    return 2;
}

// 0 or 1, an exit status: a --help whose text could not be written fails.
int print(const std::string& text) { return vorn::batch::write_text(1, text) ? 0 : 1; }

// Takes the value of "--name VALUE" or "--name=VALUE" at argv[i].
bool option_value(std::string_view name, int argc, char** argv, int& i, std::string& value,
                  bool& taken) {
    const std::string_view arg = argv[i];
    // Cleared first, so that true with `taken` false means "another argument, try the next name".
    // False is kept for one case: the name stands last, with no value after it.
    taken = false;
    if (arg == name) {
        if (i + 1 >= argc) return false;
        // Moves the caller's index onto the value, and the caller's own ++i then passes it. The
        // value is taken whatever it looks like: "--jobs --redo" gives the text "--redo", which
        // count_of() refuses later.
        value = argv[++i];
        taken = true;
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
               arg[name.size()] == '=') {
        // "--jobs=" counts as given, with an empty value, which count_of() refuses.
        value = std::string(arg.substr(name.size() + 1));
        taken = true;
    }
    return true;
}

// A count from 1 to `most`, in plain decimal.
bool count_of(const std::string& text, unsigned most, unsigned& value) {
    // For an unsigned value from_chars takes no sign, no leading space and no "0x", and reports
    // empty or overflowing text in `ec`. The test of `end` refuses a tail, as in "8x"; that of
    // text[0] refuses "08", and is reached only once the text is known not to be empty. A number
    // above `most` is still stored in `value`, so a caller must not go on after false.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value != 0 && text[0] != '0' &&
           value <= most;
}

// The options before FOLDER and REPORTS; the index of FOLDER, or minus the exit status of a
// mode that ends here (--help, --version, a host's or a task's side, a usage error).
int parse_options(int argc, char** argv, vorn::batch::Options& options) {
    // The counts stay text until the whole line is read: the last of a repeated option wins, and
    // "--jobs 0 --help" prints the help instead of an error.
    std::string jobs;
    std::string timeout;
    bool jobs_given = false;
    bool timeout_given = false;
    std::string tasks;
    bool tasks_given = false;
    // A place to point `given` at for the options that take a file name: whether those were given
    // is told by their string not being empty.
    bool unused = false;
    // The options that take a value, each with where its text goes and what the error message says
    // it wants. The texts of the counts go to the locals above and are checked after the loop.
    const struct {
        const char* name;
        std::string* value;
        bool* given;
        const char* wants;
    } valued[] = {{"--jobs", &jobs, &jobs_given, "a number"},
                  {"--hosts", &options.hosts, &unused, "a file"},
                  {"--host-timeout", &timeout, &timeout_given, "a number"},
                  {"--slurm-tasks", &tasks, &tasks_given, "a number"},
                  {"--files-from", &options.files_from, &unused, "a file"}};
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Lets FOLDER start with a dash: in "-- -images out" the index returned is that of
        // "-images".
        if (arg == "--") {
            ++i;
            break;
        }
        // Negated, since a positive result is an index: status 0 stays 0 and 1 becomes -1, and
        // main() turns both back. FOLDER's index is at least 1, so the two never meet.
        if (arg == "-h" || arg == "--help") return -print(std::string(kUsage) + "\n\n" + kHelp);
        if (arg == "--version") return -print(std::string(kName) + " " VORN_VERSION "\n");
        // These modes get the whole command line, not what is left from `i`, and nothing of the
        // options read so far.
        if (arg == "--serve-ship") return -vorn::batch::serve_ship(argc, argv);
        if (arg == "--serve-shared") return -vorn::batch::serve_shared(argc, argv);
        if (arg == "--slurm-task") return -vorn::batch::slurm_task(argc, argv);
        if (arg == "--slurm") {
            options.slurm = true;
            continue;
        }
        if (arg == "--shared" || arg == "--ship") {
            const auto storage =
                arg == "--shared" ? vorn::batch::Storage::shared : vorn::batch::Storage::ship;
            // The same switch twice is accepted; only the other one after it is refused.
            if (options.storage != vorn::batch::Storage::guess && options.storage != storage) {
                return -usage_error("--shared and --ship exclude each other");
            }
            options.storage = storage;
            continue;
        }
        // The level is taken only after "=", which is why this option is not in the table: in
        // "--compress 5 out", 5 is FOLDER. The 11 is the length of "--compress=".
        if (arg == "--compress" || arg.substr(0, 11) == "--compress=") {
            const std::string level = arg == "--compress" ? "1" : std::string(arg.substr(11));
            if (!count_of(level, 19, options.compress)) {
                return -usage_error("--compress wants a level from 1 to 19, not '" + level + "'");
            }
            continue;
        }
        if (arg == "--no-database") {
            options.database = false;
            continue;
        }
        if (arg == "--redo" || arg == "--null") {
            (arg == "--redo" ? options.redo : options.null_separated) = true;
            continue;
        }
        bool taken = false;
        for (const auto& option : valued) {
            // May move `i` on to the option's value.
            if (!option_value(option.name, argc, argv, i, *option.value, taken)) {
                return -usage_error(std::string(option.name) + " needs " + option.wants);
            }
            if (taken) {
                *option.given = true;
                break;
            }
        }
        if (taken) continue;
        // A lone "-" is not an option, and ends the loop as FOLDER does.
        if (arg.size() > 1 && arg[0] == '-')
            return -usage_error("unknown option " + std::string(arg));
        // The first argument that is no option ends the options. One that follows FOLDER is not
        // read as such: "in out --redo" leaves three arguments, which main() refuses.
        break;
    }
    if (jobs_given && !count_of(jobs, 4096, options.jobs)) {
        return -usage_error("--jobs wants a count from 1 to 4096, not '" + jobs + "'");
    }
    if (tasks_given && !count_of(tasks, 100000, options.slurm_tasks)) {
        return -usage_error("--slurm-tasks wants a count from 1 to 100000, not '" + tasks + "'");
    }
    // Options that need or exclude one another are checked after the loop, so their order on the
    // command line does not matter.
    if (tasks_given && !options.slurm) return -usage_error("--slurm-tasks goes with --slurm");
    if (options.slurm && !options.hosts.empty()) {
        return -usage_error("--slurm and --hosts exclude each other");
    }
    if (timeout_given && !count_of(timeout, 86400, options.host_timeout)) {
        return -usage_error("--host-timeout wants seconds from 1 to 86400, not '" + timeout + "'");
    }
    if (options.null_separated && options.files_from.empty()) {
        return -usage_error("--null goes with --files-from");
    }
    if (options.storage != vorn::batch::Storage::guess && options.hosts.empty()) {
        return -usage_error(
            std::string(options.storage == vorn::batch::Storage::shared ? "--shared" : "--ship") +
            " goes with --hosts");
    }
    // At most argc, when nothing follows the options; main() counts what is left.
    return i;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::batch::Options options;
    const int i = parse_options(argc, argv, options);
    // Zero or less is the negated exit status of a mode that has ended, or of a usage error.
    if (i <= 0) return -i;
    if (argc - i != 2) return usage_error("two arguments wanted, FOLDER and REPORTS");
    options.folder = argv[i];
    options.reports = argv[i + 1];
    struct stat st {};
    // stat() follows symbolic links, so a link to a folder will do. REPORTS is not looked at here.
    if (stat(options.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return usage_error("no folder '" + options.folder + "'");
    }
    // parse_options() has refused --slurm together with --hosts, so the order of these two tests
    // decides nothing.
    if (options.slurm) return vorn::batch::run_slurm(options);
    if (!options.hosts.empty()) {
        // Tells of an unreadable hosts file before run_hosts() sets anything up; what the file
        // holds is judged there.
        if (access(options.hosts.c_str(), R_OK) != 0) {
            return usage_error("cannot read the hosts file '" + options.hosts + "'");
        }
        return vorn::batch::run_hosts(options);
    }
    return vorn::batch::run_local(options);
}
