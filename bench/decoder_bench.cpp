// Decoder throughput on seeded random bytes and on the .text of a real image, and the whole
// listing loop (decode plus line formatting) into a discarding writer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "image_file.hpp"
#include "output.hpp"
#include "pe_records.hpp"
#include "run.hpp"

namespace {

struct NullSink final : vorn::Sink {
    void write(const char*, std::size_t size) override { bytes += size; }
    std::size_t bytes = 0;
};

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

void decode_all(benchmark::State& state, const std::vector<uint8_t>& code, std::size_t size) {
    vorn::InstructionInfo info;
    char text[vorn::kLineCapacity];
    std::size_t instructions = 0;
    for (auto _ : state) {
        const uint8_t* p = code.data();
        const uint8_t* end = code.data() + size;
        while (p < end) {
            p = vorn::decode_instruction(0x401000 + static_cast<uint32_t>(p - code.data()), p, info, text);
            ++instructions;
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

void BM_DecodeRandom(benchmark::State& state) {
    const std::size_t size = 1 << 20;
    const std::vector<uint8_t> code = random_code(size);
    decode_all(state, code, size);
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

// Decode plus line formatting through the real listing loop, output discarded.
void BM_ListImageText(benchmark::State& state) {
    const std::vector<uint8_t> file = read_file(image_path());
    vorn::IMAGE_SECTION_HEADER text{};
    if (text_of(file, text).empty()) {
        state.SkipWithError("no .text in the image");
        return;
    }
    auto image = vorn::ImageFile::from_memory(file);
    NullSink sink;
    for (auto _ : state) {
        vorn::Output out(sink), err(sink);
        vorn::list_code(out, err, *image, text, 0x401000);
    }
    state.counters["output bytes/s"] =
        benchmark::Counter(static_cast<double>(sink.bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListImageText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
