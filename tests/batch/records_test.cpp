// The records vorn-batch reads back: the hosts file, GNU parallel's job log, the lines of
// index.tsv and the journal, and the reply stream of a host cut short at every byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "batch/codec.hpp"
#include "batch/controller.hpp"
#include "batch/find.hpp"
#include "batch/messages.hpp"
#include "batch/ssh.hpp"
#include "batch/store.hpp"

namespace vorn::batch {
namespace {

namespace fs = std::filesystem;

class Scratch {
public:
    Scratch() {
        std::string pattern = ::testing::TempDir() + "vorn-batch-records.XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

private:
    fs::path path_;
};

TEST(HostsFile, ReadsLoginsAndRefusesWhatIsNoLogin) {
    struct Case {
        const char* text;
        const char* logins;  // "login/slots," per host; empty when refused
        const char* why;     // the message after "FILE:", when refused
    };
    const Case cases[] = {
        {"node1\n8/analyst@node2\n", "node1/0,analyst@node2/8,", ""},
        {"# all of them\n\n  2/:  \r\n", ":/2,", ""},
        {"4/ssh -p 2222 user@[::1]\n", "ssh -p 2222 user@[::1]/4,", ""},
        {"h1\nh2 # the second\n", "", "2: not a login: 'h2 # the second'"},
        {"host;rm -rf x\n", "", "1: not a login: 'host;rm -rf x'"},
        {"a|b\n", "", "1: not a login: 'a|b'"},
        {"$(reboot)\n", "", "1: not a login: '$(reboot)'"},
        {"ssh -o\n", "", "1: not a login: 'ssh -o'"},
        {"# only a comment\n", "", "no host in "},
    };
    const Scratch scratch;
    for (const Case& c : cases) {
        const fs::path file = scratch.write("hosts", c.text);
        std::vector<Host> hosts;
        std::string why;
        const bool ok = read_hosts(file.string(), hosts, why);
        std::string logins;
        for (const Host& host : hosts)
            logins += host.login + "/" + std::to_string(host.slots) + ",";
        if (*c.why == '\0') {
            EXPECT_TRUE(ok) << c.text << why;
            EXPECT_EQ(logins, c.logins) << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " said: " << why;
        }
    }
}

TEST(IndexLine, WrittenAndReadBack) {
    Entry made;
    made.made = true;
    made.code = 1;
    made.size = 1234;
    made.message = "Memory allocation error !";
    made.identity = {true, 4096, 1798769246, 459000000, 1798769247, 5, 77};
    Entry packed = made;
    packed.compressed = 210;
    packed.sha256 = std::string(64, 'a');
    Entry none;
    none.message = "no report: cannot read: Permission denied";
    struct Case {
        Entry entry;
        const char* line;
    };
    const Case cases[] = {
        {made,
         "a/b.dll\t1\t1234\tMemory allocation error !\t4096\t1798769246.459000000\t"
         "1798769247.000000005\t77\t-\t-\n"},
        {packed,
         "a/b.dll\t1\t1234\tMemory allocation error !\t4096\t1798769246.459000000\t"
         "1798769247.000000005\t77\t210\t"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
        {none, "a/b.dll\t-\t-\tno report: cannot read: Permission denied\t-\t-\t-\t-\t-\t-\n"},
    };
    for (const Case& c : cases) {
        const std::string line = index_line("a/b.dll", c.entry);
        EXPECT_EQ(line, c.line);
        std::string path;
        Entry back;
        ASSERT_TRUE(
            parse_index_line(std::string_view(line).substr(0, line.size() - 1), path, back));
        EXPECT_EQ(path, "a/b.dll");
        EXPECT_EQ(back.made, c.entry.made);
        EXPECT_EQ(back.size, c.entry.size);
        EXPECT_EQ(back.compressed, c.entry.compressed);
        EXPECT_EQ(back.sha256, c.entry.sha256);
        EXPECT_EQ(back.message, c.entry.message);
        EXPECT_TRUE(back.identity == c.entry.identity);
    }
    // An earlier version's line reads, with no identity: its report is made again.
    std::string path;
    Entry old;
    ASSERT_TRUE(parse_index_line("x.exe\t0\t10\t", path, old));
    EXPECT_TRUE(old.made);
    EXPECT_FALSE(old.identity.known);
    // Lines that are no lines, and identities that are none.
    struct Bad {
        const char* line;
        bool parses;
    };
    const Bad bad[] = {{"", false},
                       {"x.exe\t0\t10", false},
                       {"\t0\t10\t", false},
                       {"x.exe\t256\t10\t", false},
                       {"x.exe\t0\t-\t", false},
                       {"x.exe\t0\t10\t\t1\t2\t3", false},
                       {"x.exe\t0\t10\t\t1\t2.5\t3.000000000\t4", true},
                       // A compressed size is a number, and only of a report.
                       {"x.exe\t0\t10\t\t1\t2.5\t3.000000000\t4\tx", false},
                       {"x.exe\t-\t-\t\t1\t2.5\t3.000000000\t4\t9", false},
                       // A SHA-256 is 64 lower-case hexadecimal digits, and only of a report.
                       {"x.exe\t0\t10\t\t1\t2.5\t3.000000000\t4\t-\tABC", false},
                       {"x.exe\t-\t-\t\t1\t2.5\t3.000000000\t4\t-\t"
                        "0000000000000000000000000000000000000000000000000000000000000000",
                        false}};
    for (const Bad& c : bad) {
        Entry e;
        EXPECT_EQ(parse_index_line(c.line, path, e), c.parses) << c.line;
        EXPECT_FALSE(e.identity.known) << c.line;
    }
}

// The walk goes in the byte order of the escaped paths, the order of index.tsv, which is neither
// the order of the raw paths nor that of each folder's raw names: "x/y" comes after "x.y" and
// "x-y" ('/' is 0x2F) and before "x0"; a tab is "\t", after the upper-case letters.
TEST(Walk, GoesInTheOrderOfTheIndex) {
    const Scratch scratch;
    const fs::path in = scratch.path() / "in";
    fs::create_directories(in / "x" / "y");
    const char* files[] = {
        "x/y/z", "x/a", "x.y", "x-y", "x0", "x\ty", "x\\x", "x\x01z", "xZ", "X", "x\xe9"};
    for (const char* name : files) std::ofstream(in / name) << "MZ";
    fs::create_directories(in / "x" / "empty");
    std::ofstream(in / "x.y.z") << "MZ";
    const int fd = open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> keys;
    {
        Walk walk(fd, 0, 0);
        Item item;
        while (walk.next(item)) {
            EXPECT_EQ(item.error, 0) << item.path;
            EXPECT_EQ(item.key, escaped(item.path));
            keys.push_back(item.key);
        }
    }
    close(fd);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(keys.size(), std::size(files) + 1);
}

// This run's lines, sorted in runs of a few lines each and merged with the index of the run
// before: every key once, in order, the latest line of a key winning over earlier ones and over
// the index.
TEST(SortedLines, MergesRunsWithTheIndexTheLatestWinning) {
    const Scratch scratch;
    const fs::path base = scratch.write("base", "a\t0\nc\t0\ne\t0\ng\t0\n");
    const int folder = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        SortedLines lines(folder, 12);  // a run every two or three lines
        for (const char* line : {"f\t1\n",
                                 "c\t1\n",
                                 "b\t1\n",
                                 "c\t2\n",
                                 "h\t1\n",
                                 "f\t2\n",
                                 "a\t1\n",
                                 "c\t3\n",
                                 "d\t1\n"}) {
            ASSERT_EQ(lines.add(line), 0);
        }
        LineReader reader(sys::Fd(open(base.c_str(), O_RDONLY | O_CLOEXEC)));
        const fs::path out_path = scratch.path() / "out";
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_EQ(lines.merge(out, &reader), 0);
        close(out);
        std::ifstream in(out_path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(text, "a\t1\nb\t1\nc\t3\nd\t1\ne\t0\nf\t2\ng\t0\nh\t1\n");
    }
    // The runs go with the lines.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"base", "out"}));
    close(folder);
}

// The index of an earlier version or edited by hand (out of order, a key twice, a line that is
// none), and the journal of a run that was killed, are folded into one sorted index when REPORTS
// is opened; the journal's line of a key wins. The index is then read alongside the walk.
TEST(Store, FoldsAnUnsortedIndexAndAJournal) {
    const Scratch scratch;
    fs::create_directories(scratch.path() / "r");
    scratch.write("r/index.tsv", "b.exe\t0\t5\t\nnot a line\na.exe\t0\t3\t\nb.exe\t0\t6\t\n");
    scratch.write("r/.vorn-batch-journal",
                  "c.exe\t-\t-\tno report: x\t-\t-\t-\t-\nb.exe\t1\t7\t\n");
    {
        Store store;
        std::string why;
        int status = 0;
        ASSERT_TRUE(store.open((scratch.path() / "r").string(), false, why, status)) << why;
        std::ifstream in(scratch.path() / "r" / "index.tsv", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  "a.exe\t0\t3\t\t-\t-\t-\t-\t-\t-\nb.exe\t1\t7\t\t-\t-\t-\t-\t-\t-\n"
                  "c.exe\t-\t-\tno report: x\t-\t-\t-\t-\t-\t-\n");
        EXPECT_EQ(fs::file_size(scratch.path() / "r" / ".vorn-batch-journal"), 0u);  // this run's
        Entry entry;
        EXPECT_FALSE(store.before("0.exe", entry));
        ASSERT_TRUE(store.before("b.exe", entry));  // a.exe passed over: a report gone
        EXPECT_EQ(entry.code, 1);
        EXPECT_EQ(entry.size, 7u);
        EXPECT_EQ(store.gone(true), 1u);  // a.exe; c.exe has no report
    }
}

}  // namespace
}  // namespace vorn::batch
