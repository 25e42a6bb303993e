// The checks of the fuzz harnesses, shared with the test that replays checked-in crashers,
// so a regression input is judged exactly as the fuzzer judged it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder.hpp"
#include "driver/run.hpp"
#include "image/image_file.hpp"
#include "output/output.hpp"

namespace vorn::fuzz {

// Where the decoder walk places its bytes: a usual .text start of an executable.
inline constexpr uint32_t kWalkBase = 0x00401000;

// The first broken promise of the decoder on a walk, or none.
struct WalkFault {
    std::size_t offset = 0;      // the instruction's offset in the input
    const char* what = nullptr;  // nullptr: every decode kept its promises
};

// Decodes `data` from its start as the listing does: the bytes followed by kCodePadding zeros,
// each decode starting where the previous one ended, until the end of the data. Each decode
// must advance by 1 to kMaxInstructionLength bytes and leave a NUL-terminated line within
// kLineCapacity bytes. Every instruction is decoded a second time from a copy of its 15 bytes
// placed at the very end of a heap block of that size, so that AddressSanitizer catches a read
// past 15 bytes; both decodes must agree.
inline WalkFault walk_decoder(std::span<const uint8_t> data) {
    std::vector<uint8_t> padded(data.size() + kCodePadding, 0);
    if (!data.empty()) std::memcpy(padded.data(), data.data(), data.size());
    // Heap blocks of the exact sizes, so that a write past the line or a read past the window is
    // an out-of-bounds access rather than a stray byte in a larger buffer.
    std::unique_ptr<uint8_t[]> window(new uint8_t[kMaxInstructionLength]);
    std::unique_ptr<char[]> line(new char[kLineCapacity]);
    std::unique_ptr<char[]> window_line(new char[kLineCapacity]);
    InstructionInfo info;

    std::size_t offset = 0;
    while (offset < data.size()) {
        const uint32_t address = kWalkBase + static_cast<uint32_t>(offset);
        const uint8_t* start = padded.data() + offset;
        std::memset(line.get(), 0xCC, kLineCapacity);
        const uint8_t* next = decode_instruction(address, start, info, line.get());
        if (next <= start || next > start + kMaxInstructionLength) {
            return {offset, "decode did not advance by 1 to 15 bytes"};
        }
        const std::size_t length = static_cast<std::size_t>(next - start);
        if (std::memchr(line.get(), 0, kLineCapacity) == nullptr) {
            return {offset, "line not NUL-terminated within 128 bytes"};
        }

        // offset < data.size(), so the padded buffer holds 15 bytes from here.
        std::memcpy(window.get(), start, kMaxInstructionLength);
        std::memset(window_line.get(), 0xCC, kLineCapacity);
        const uint8_t* window_next =
            decode_instruction(address, window.get(), info, window_line.get());
        if (static_cast<std::size_t>(window_next - window.get()) != length) {
            return {offset, "length differs when the same 15 bytes end a heap block"};
        }
        if (std::memchr(window_line.get(), 0, kLineCapacity) == nullptr ||
            std::strcmp(window_line.get(), line.get()) != 0) {
            return {offset, "line differs when the same 15 bytes end a heap block"};
        }
        offset += length;
    }
    return {};
}

// What a run on any input may print: every loop that a count from the file drives is bounded
// by the file, the section table by its 65535 rows.
inline uint64_t output_bound(std::size_t image_size) {
    return 256 * uint64_t{image_size} + (8u << 20);
}

// 0 completed (or no import table), 1 a structural fault, -1 no room for the .text bytes.
inline bool is_run_exit_code(int code) { return code == 0 || code == 1 || code == -1; }

// The reason a failing sink gives, and the one line a run then writes on standard error.
inline constexpr const char* kSinkFailure = "No space left on device";
inline constexpr const char* kWriteErrorLine =
    "vorn: cannot write the report: No space left on device\n";

// Standard output that takes the first `fail_at` bytes and fails on the write that would go
// past them; it checks each byte against the whole report as it comes, and counts the calls
// that come after its failure.
class FailingSink final : public Sink {
public:
    FailingSink(std::span<const char> whole, uint64_t fail_at) : whole_(whole), fail_at_(fail_at) {}
    void write(const char* data, std::size_t size) override {
        if (failed) {
            ++writes_after_failure;
            throw WriteError{kSinkFailure};
        }
        const std::size_t room = static_cast<std::size_t>(
            std::min<uint64_t>(size, fail_at_ - std::min(fail_at_, taken)));
        for (std::size_t i = 0; i < room; ++i) {
            if (taken + i >= whole_.size() || data[i] != whole_[taken + i]) differs = true;
        }
        taken += room;
        if (room < size) {
            failed = true;
            throw WriteError{kSinkFailure};
        }
    }
    uint64_t taken = 0;  // bytes accepted
    bool failed = false;
    bool differs = false;  // a byte accepted is not the whole report's byte at its place
    int writes_after_failure = 0;

private:
    std::span<const char> whole_;
    uint64_t fail_at_;
};

struct Captured {
    int code = 0;
    std::string out;
    std::string err;
    uint64_t output_bytes() const { return uint64_t{out.size()} + err.size(); }
};

// The whole tool on an in-memory image, keeping both streams (within output_bound).
inline Captured capture_in_memory(std::span<const uint8_t> bytes) {
    StringSink out_sink, err_sink;
    Captured c;
    {
        Output out(out_sink, std::size_t{1} << 16);
        Output err(err_sink, std::size_t{1} << 12);
        const std::unique_ptr<ImageFile> image = ImageFile::from_memory(bytes);
        c.code = run_image(*image, out, err);
    }
    c.out = std::move(out_sink.text);
    c.err = std::move(err_sink.text);
    return c;
}

// The rule of a failed write, for a standard output that fails at byte `fail_at` of the report
// `whole` (a run of `bytes` that could write everything): a failure inside the report ends the
// run with exit 1, the one line on standard error and nothing written after the failure; a
// failure at or past its end changes nothing. Returns the broken part of the rule, or nullptr.
inline const char* check_failed_write(std::span<const uint8_t> bytes, const Captured& whole,
                                      uint64_t fail_at,
                                      std::size_t capacity = std::size_t{1} << 16) {
    FailingSink out_sink(whole.out, fail_at);
    StringSink err_sink;
    int code = 0;
    {
        Output out(out_sink, capacity);
        Output err(err_sink, std::size_t{1} << 12);
        const std::unique_ptr<ImageFile> image = ImageFile::from_memory(bytes);
        code = run_image(*image, out, err);
    }
    if (out_sink.differs) return "a byte written differs from the whole report";
    if (out_sink.writes_after_failure != 0) return "the output was written after its failure";
    if (fail_at >= whole.out.size()) {
        if (out_sink.failed) return "the sink failed past the end of the report";
        if (code != whole.code) return "the exit code changed with no failure";
        if (err_sink.text != whole.err) return "standard error changed with no failure";
        return nullptr;
    }
    if (!out_sink.failed) return "the run did not write the whole report";
    if (out_sink.taken != fail_at) return "the sink did not take the bytes up to the failure";
    if (code != 1) return "a failed write did not end with exit code 1";
    if (err_sink.text != kWriteErrorLine) return "standard error is not the one write-error line";
    return nullptr;
}

}  // namespace vorn::fuzz
