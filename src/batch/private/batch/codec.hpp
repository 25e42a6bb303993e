// The one binary codec of vorn-batch, for the pipes of the workers and the chunk streams of the
// hosts alike. Numbers are little-endian; a text is a u32 length and its bytes.
//
//   to a worker:     'J' text image, text report                       the report in its file
//                    'P' text image                                    the report put in place
//   from a worker:   'R' u32 exit status, u64 size, text stderr       the report is made
//                    'N' u32 error number, text why                    no report
//                    'Q'   not tried: REPORTS took no more files
//   to a host:       magic "VORNBAT1", u32 chunk, then
//                    'I' u32 index, u64 size, the image's bytes
//                    'X' u32 index, text why the image could not be sent
//                    'E'
//   from a host:     magic "VORNREP1", u32 chunk, then
//                    'R' u32 index, u32 exit status, u64 size, the report, text stderr
//                    'N' u32 index, text why there is no report
//                    'K'   nothing, but that the host is alive
//                    'E'
// Images go to a host by their index in the chunk, never by name: a host sees no name of FOLDER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::batch::codec {

inline constexpr char kRequestMagic[8] = {'V', 'O', 'R', 'N', 'B', 'A', 'T', '1'};
inline constexpr char kReplyMagic[8] = {'V', 'O', 'R', 'N', 'R', 'E', 'P', '1'};
inline constexpr uint64_t kMaxImage = uint64_t{1} << 40;
inline constexpr uint32_t kMaxText = 1 << 20;

// The outcome of one image in a worker.
struct Result {
    bool made = false;  // the report file holds the whole report
    int code = 0;       // vorn's exit status (0, 1 or 255)
    uint64_t size = 0;
    std::string message;  // what vorn wrote on standard error, or why there is no report
    int error = 0;        // the error number of a write that failed
    bool left = false;    // not tried, since REPORTS took no more files
};

Result no_report(std::string why, int error = 0);

// The records, each appended to `out` by its one writer.
void put_job(std::string& out, std::string_view image, std::string_view report);
void put_publish_job(std::string& out, std::string_view image);
void put_result(std::string& out, const Result& result);
void put_request_head(std::string& out, uint32_t chunk);
void put_image_head(std::string& out, uint32_t index, uint64_t size);  // the bytes follow
void put_not_sent(std::string& out, uint32_t index, std::string_view why);
void put_reply_head(std::string& out, uint32_t chunk);
void put_report_head(std::string& out, uint32_t index, uint32_t code, uint64_t size);
void put_text(std::string& out, std::string_view text);  // a report's stderr, after its bytes
void put_no_report(std::string& out, uint32_t index, std::string_view why);
void put_alive(std::string& out);
void put_end(std::string& out);

// Reads records from a descriptor in large pieces. Every read is false when the input ends or
// fails first; error() then holds the error number, 0 at the end of the input.
class Reader {
public:
    explicit Reader(int fd);
    bool read(void* data, std::size_t size);
    bool u8(unsigned char& value);
    bool u32(uint32_t& value);
    bool u64(uint64_t& value);
    bool text(std::string& value, uint32_t limit = kMaxText);
    bool magic(const char (&want)[8]);
    // Copies `size` bytes to `out`; false when the input ends first. A failure of `out` is kept
    // in `out_error` and the bytes are still read, so that the stream stays in step.
    bool copy(int out, uint64_t size, int& out_error);
    // A job or a result: false on a record of another kind. A job to publish has no report.
    bool job(bool& publish, std::string& image, std::string& report);
    bool result(Result& result);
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
