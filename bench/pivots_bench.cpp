// The pass of vorn-batch's pivots over an image held in memory, on one core, and each digest
// it feeds alone on the same bytes, in pieces of 1 MiB as the pass reads them: what each part
// of the pass costs. The images are tests/images/big_text.exe and bench/large.exe; every figure
// is the counter MB: 10^6 bytes of the image a second ("MB=41.7/s" is 41.7 MB/s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch/digest.hpp"
#include "batch/fuzzy.hpp"
#include "batch/pivots.hpp"
#include "driver/run.hpp"
#include "image/image_file.hpp"
#include "output/output.hpp"
#include "report/facts.hpp"

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;  // as the pass reads the file

struct Image {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string facts;  // what the report of it leaves, as a worker has them
};

struct NullSink final : vorn::Sink {
    void write(const char*, std::size_t) override {}
};

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

Image load(const std::string& name, const std::string& path) {
    Image image{name, read_file(path), {}};
    if (image.bytes.empty()) return image;
    const auto file = vorn::ImageFile::from_memory(image.bytes);
    NullSink sink;
    vorn::ReportFacts facts;
    {
        vorn::Output out(sink), err(sink);
        vorn::run_image(*file, out, err, &facts);
    }
    image.facts = facts.bytes();
    return image;
}

void mb_per_second(benchmark::State& state, const Image& image) {
    state.counters["MB"] = benchmark::Counter(
        static_cast<double>(image.bytes.size()) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
}

// Every piece of the image to `update`, then `finish`: one digest of the whole file.
template <typename Update, typename Finish>
void pass(benchmark::State& state, const Image& image, Update update, Finish finish) {
    const uint8_t* data = image.bytes.data();
    const std::size_t size = image.bytes.size();
    for (auto _ : state) {
        for (std::size_t at = 0; at < size; at += kPiece)
            update(data + at, std::min(kPiece, size - at));
        benchmark::DoNotOptimize(finish());
    }
    mb_per_second(state, image);
}

void pivots(benchmark::State& state, const Image& image) {
    const auto file = vorn::ImageFile::from_memory(image.bytes);
    for (auto _ : state) benchmark::DoNotOptimize(vorn::batch::compute_pivots(*file, image.facts));
    mb_per_second(state, image);
}

// The copy of each piece out of the image into the pass's buffer, as read_at makes it.
void read(benchmark::State& state, const Image& image) {
    const auto file = vorn::ImageFile::from_memory(image.bytes);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
    const uint64_t size = image.bytes.size();
    for (auto _ : state) {
        for (uint64_t at = 0; at < size; at += kPiece) {
            file->read_at(
                at, buffer.get(), static_cast<std::size_t>(std::min<uint64_t>(kPiece, size - at)));
            benchmark::DoNotOptimize(buffer.get());
        }
    }
    mb_per_second(state, image);
}

void md5(benchmark::State& state, const Image& image) {
    vorn::batch::Md5 h;
    pass(
        state,
        image,
        [&](const uint8_t* p, std::size_t n) {
            h.update({reinterpret_cast<const char*>(p), n});
        },
        [&] { return h.finish(); });
}

void sha1(benchmark::State& state, const Image& image) {
    vorn::batch::Sha1 h;
    pass(
        state,
        image,
        [&](const uint8_t* p, std::size_t n) { h.update(p, n); },
        [&] { return h.finish(); });
}

void sha256(benchmark::State& state, const Image& image) {
    vorn::batch::Sha256 h;
    pass(
        state,
        image,
        [&](const uint8_t* p, std::size_t n) { h.update(p, n); },
        [&] { return h.finish(); });
}

void ssdeep(benchmark::State& state, const Image& image) {
    vorn::batch::Ssdeep h;
    pass(
        state,
        image,
        [&](const uint8_t* p, std::size_t n) { h.update(p, n); },
        [&] { return h.finish(); });
}

void tlsh(benchmark::State& state, const Image& image) {
    vorn::batch::Tlsh h;
    pass(
        state,
        image,
        [&](const uint8_t* p, std::size_t n) { h.update(p, n); },
        [&] { return h.finish(); });
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<Image> images = {
        load("big_text.exe", VORN_SOURCE_DIR "/tests/images/big_text.exe"),
        load("large.exe", VORN_SOURCE_DIR "/bench/large.exe"),
    };
    using Part = void (*)(benchmark::State&, const Image&);
    static constexpr struct {
        const char* name;
        Part run;
    } kParts[] = {{"compute_pivots", pivots},
                  {"read_at", read},
                  {"Md5", md5},
                  {"Sha1", sha1},
                  {"Sha256", sha256},
                  {"Ssdeep", ssdeep},
                  {"Tlsh", tlsh}};
    for (const Image& image : images) {
        if (image.bytes.empty()) {
            std::fprintf(stderr, "pivots_bench: cannot read %s\n", image.name.c_str());
            return 1;
        }
        for (const auto& part : kParts) {
            const Part run = part.run;
            benchmark::RegisterBenchmark(
                (std::string(part.name) + "/" + image.name).c_str(),
                [run, &image](benchmark::State& state) { run(state, image); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
