// Decoder throughput on seeded random bytes and on the .text of a real image, and the whole
// listing loop (decode plus line formatting) into a discarding writer, on the same bytes.
// Every figure is in instructions per second; the listing also gives output bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoder.hpp"
#include "driver/run.hpp"
#include "image/image_file.hpp"
#include "image/pe_records.hpp"
#include "output/output.hpp"

namespace {

struct NullSink final : vorn::Sink {
    void write(const char*, std::size_t size) override { bytes += size; }
    std::size_t bytes = 0;
};

constexpr std::size_t kRandomSize = 1 << 20;
constexpr uint32_t kBase = 0x401000;

// Seeded, so every run and every build decodes the same bytes.
std::vector<uint8_t> random_code(std::size_t size) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> code(size + vorn::kCodePadding);
    for (std::size_t i = 0; i < size; ++i) code[i] = static_cast<uint8_t>(rng());
    return code;
}

// The image named by VORN_BENCH_IMAGE, else the sample image.
std::string image_path() {
    const char* env = std::getenv("VORN_BENCH_IMAGE");
    return env != nullptr ? env : VORN_SOURCE_DIR "/examples/hello.exe";
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The raw bytes of the first .text section, zero-padded as the listing pads them.
std::vector<uint8_t> text_of(const std::vector<uint8_t>& file, vorn::IMAGE_SECTION_HEADER& text) {
    vorn::IMAGE_DOS_HEADER dos{};
    vorn::IMAGE_NT_HEADERS32 nt{};
    if (file.size() < sizeof dos) return {};
    std::memcpy(&dos, file.data(), sizeof dos);
    if (file.size() < dos.e_lfanew + sizeof nt) return {};
    std::memcpy(&nt, file.data() + dos.e_lfanew, sizeof nt);
    for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        const std::size_t at = dos.e_lfanew + sizeof nt + i * sizeof text;
        if (file.size() < at + sizeof text) break;
        std::memcpy(&text, file.data() + at, sizeof text);
        if (std::memcmp(text.Name, ".text\0\0\0", 8) == 0 &&
            text.PointerToRawData + uint64_t{text.SizeOfRawData} <= file.size()) {
            std::vector<uint8_t> code(file.begin() + text.PointerToRawData,
                                      file.begin() + text.PointerToRawData + text.SizeOfRawData);
            code.resize(code.size() + vorn::kCodePadding);
            return code;
        }
    }
    return {};
}

// Instructions the listing of `size` bytes of `code` makes: one decode pass, outside any timing.
std::size_t count_instructions(const std::vector<uint8_t>& code, std::size_t size) {
    vorn::InstructionInfo info;
    char text[vorn::kLineCapacity];
    std::size_t count = 0;
    for (const uint8_t* p = code.data(); p < code.data() + size; ++count) {
        p = vorn::decode_instruction(kBase + static_cast<uint32_t>(p - code.data()), p, info, text);
    }
    return count;
}

void decode_all(benchmark::State& state, const std::vector<uint8_t>& code, std::size_t size) {
    vorn::InstructionInfo info;
    char text[vorn::kLineCapacity];
    std::size_t instructions = 0;
    for (auto _ : state) {
        const uint8_t* p = code.data();
        const uint8_t* end = code.data() + size;
        while (p < end) {
            p = vorn::decode_instruction(
                kBase + static_cast<uint32_t>(p - code.data()), p, info, text);
            ++instructions;
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

// The listing loop of the driver over `section` of `image`: decode, address, bytes and text
// composed into the output buffer, flushed into a sink that only counts.
void list_all(benchmark::State& state, const vorn::ImageFile& image,
              const vorn::IMAGE_SECTION_HEADER& section, std::size_t instructions_per_pass) {
    NullSink sink;
    for (auto _ : state) {
        vorn::Output out(sink), err(sink);
        vorn::list_code(out, err, image, section, kBase);
    }
    const auto passes = static_cast<double>(state.iterations());
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(instructions_per_pass) * passes, benchmark::Counter::kIsRate);
    state.counters["output bytes/s"] =
        benchmark::Counter(static_cast<double>(sink.bytes), benchmark::Counter::kIsRate);
}

void BM_DecodeRandom(benchmark::State& state) {
    const std::vector<uint8_t> code = random_code(kRandomSize);
    decode_all(state, code, kRandomSize);
}
BENCHMARK(BM_DecodeRandom)->Unit(benchmark::kMillisecond);

void BM_DecodeImageText(benchmark::State& state) {
    vorn::IMAGE_SECTION_HEADER text{};
    const std::vector<uint8_t> code = text_of(read_file(image_path()), text);
    if (code.empty()) {
        state.SkipWithError("no .text in the image");
        return;
    }
    decode_all(state, code, code.size() - vorn::kCodePadding);
}
BENCHMARK(BM_DecodeImageText)->Unit(benchmark::kMillisecond);

// The random bytes as the raw data of a section at file offset 0 of an in-memory image.
void BM_ListRandom(benchmark::State& state) {
    const std::vector<uint8_t> code = random_code(kRandomSize);
    auto image = vorn::ImageFile::from_memory(std::span(code.data(), kRandomSize));
    vorn::IMAGE_SECTION_HEADER section{};
    section.Misc.VirtualSize = kRandomSize;
    section.SizeOfRawData = kRandomSize;
    list_all(state, *image, section, count_instructions(code, kRandomSize));
}
BENCHMARK(BM_ListRandom)->Unit(benchmark::kMillisecond);

void BM_ListImageText(benchmark::State& state) {
    const std::vector<uint8_t> file = read_file(image_path());
    vorn::IMAGE_SECTION_HEADER text{};
    const std::vector<uint8_t> code = text_of(file, text);
    if (code.empty()) {
        state.SkipWithError("no .text in the image");
        return;
    }
    auto image = vorn::ImageFile::from_memory(file);
    const std::size_t listed = std::min<std::size_t>(text.Misc.VirtualSize, text.SizeOfRawData);
    list_all(state, *image, text, count_instructions(code, listed));
}
BENCHMARK(BM_ListImageText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
