// The one binary codec of vorn-batch, for the pipes of the workers and the chunk streams of the
// hosts alike. Numbers are little-endian; a text is a u32 length and its bytes.
//
//   to a worker:     'J' text image, text report                       the report in its file
//                    'P' text image, u8 flags: 1 known, then identity and u64 report size;
//                        2 a report of the other form (plain, compressed) on record
//                                                          the report put in place, unless the
//                                                          image is as identified: it stands
//                    'Z'   a host's workers: stop after the reports in hand, and say so
//   from a worker:   'R' u32 exit status, u64 size, u64 compressed size (0: plain), text stderr,
//                        identity, text sha256, text imphash, text facts, pivots
//                                                                  the report is made
//                    'N' u32 error number, text why, identity               no report
//                    'U' u32 error number, identity        the file cannot be read
//                    'S'   not an image        'L'   a symbolic link
//                    'K'   the report stands   'Q' u8 1 for an image: not tried, REPORTS full
//                    'A'   a host's workers: nothing yet, but that they are at work
//   an identity:     u8 known, u64 size, i64 mtime s, ns, ctime s, ns, u64 inode
//   pivots:          text md5, sha1, authentihash, ssdeep, tlsh, rich header hash, debug path,
//                    debug GUID, u8 flags (1 debug age, 2 overlay), u32 age, u64 overlay offset,
//                    size, f64 entropy, u32 sections, each u8 has, text md5, f64 entropy
//   to a shipping host:
//                    'B' the image in pieces: u32 length and its bytes, up to a length of 0
//                    'E' a result, for the host to answer in its turn
//                    'Z'   stop after the reports in hand, and say so
//   from a shipping host: the results above, each 'R' followed by its report's file
// Images go to a shipping host by their order alone, never by name: it sees no name of FOLDER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "batch/pivots.hpp"

namespace vorn::batch::codec {

inline constexpr uint64_t kMaxImage = uint64_t{1} << 40;
inline constexpr uint32_t kMaxText = 1 << 20;

// What tells a file from the file that replaced it: a copy with its time kept (cp -p, tar x,
// rsync -a) has another inode or status-change time, whatever its size and modification time.
struct Identity {
    bool known = false;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
    uint64_t inode = 0;

    bool operator==(const Identity&) const = default;
};

// What a file to publish a report of turned out to be; `kept`, an image whose report stands.
enum class Kind : unsigned char { image, not_image, link, unreadable, kept };

// What index.tsv says of an image that a job is to publish the report of.
struct Expect {
    bool known = false;  // it has a report, made from the image of `identity`
    Identity identity;
    uint64_t report_size = 0;  // of its file: compressed, where it is
    bool other_form = false;   // the report on record is of the other form (plain, compressed)
};

// The outcome of one image in a worker.
struct Result {
    Kind kind = Kind::image;
    bool made = false;  // the report file holds the whole report
    int code = 0;       // vorn's exit status (0, 1 or 255)
    uint64_t size = 0;
    uint64_t compressed = 0;  // the size of the report's file, when compressed; 0 plain
    std::string message;      // what vorn wrote on standard error, or why there is no report
    int error = 0;            // the error number of a write that failed
    bool left = false;        // not tried, since REPORTS took no more files
    Identity identity;        // of the file, as the worker found it
    // A report made: the image's SHA-256 and import hash (hexadecimal; the latter may be empty)
    // and the facts of its report (ReportFacts).
    std::string sha256;
    std::string imphash;
    std::string facts;
    Pivots pivots;  // its sha256 is `sha256`
};

Result no_report(std::string why, int error = 0);

// The records, each appended to `out` by its one writer.
void put_job(std::string& out, std::string_view image, std::string_view report);
void put_publish_job(std::string& out, std::string_view image, const Expect& expect);
void put_result(std::string& out, const Result& result);
void put_text(std::string& out, std::string_view text);
void put_stop(std::string& out);     // to a host's workers
void put_working(std::string& out);  // from a host's workers

// Reads records from a descriptor in large pieces. Every read is false when the input ends or
// fails first; error() then holds the error number, 0 at the end of the input.
class Reader {
public:
    explicit Reader(int fd);
    bool read(void* data, std::size_t size);
    bool u8(unsigned char& value);
    bool u32(uint32_t& value);
    bool u64(uint64_t& value);
    bool f64(double& value);
    bool text(std::string& value, uint32_t limit = kMaxText);
    bool identity(Identity& id);
    bool pivots(Pivots& p);
    // Copies `size` bytes to `out`; false when the input ends first. A failure of `out` is kept
    // in `out_error` and the bytes are still read, so that the stream stays in step.
    bool copy(int out, uint64_t size, int& out_error);
    // A job or a result: false on a record of another kind. A job to publish has no report.
    bool job(bool& publish, std::string& image, std::string& report, Expect& expect);
    bool result(Result& result);
    // The tag of the next record, read but not taken; -1 at the end of the input.
    int peek();
    int error() const { return error_; }
    bool buffered() const { return pos_ < end_; }  // bytes read and not yet taken

private:
    int fd_;
    int error_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

}  // namespace vorn::batch::codec
