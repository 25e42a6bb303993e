#include <zstd.h>

#include <cerrno>
#include <cstring>

#include "batch/sink.hpp"

namespace vorn::batch {
namespace {

// One context and one output buffer for the worker's life: a report costs no allocation.
ZSTD_CCtx* context() {
    static ZSTD_CCtx* const ctx = ZSTD_createCCtx();
    return ctx;
}
char packed[1 << 17];

}  // namespace

ZstdSink::ZstdSink(FileSink& out, int level) : out_(out) {
    ZSTD_CCtx* ctx = context();
    if (ctx == nullptr || ZSTD_isError(ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level)) ||
        // As the zstd tool writes by default: `zstd -t` can tell a damaged report.
        ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1))) {
        error_ = ENOMEM;
    }
}

void ZstdSink::pump(const char* data, std::size_t size, bool end) {
    if (error_ != 0) throw WriteError{std::strerror(error_)};
    ZSTD_inBuffer in{data, size, 0};
    for (;;) {
        ZSTD_outBuffer out{packed, sizeof packed, 0};
        const std::size_t left =
            ZSTD_compressStream2(context(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) {
            error_ = ENOMEM;
            throw WriteError{ZSTD_getErrorName(left)};
        }
        if (out.pos > 0) out_.write(packed, out.pos);
        if (end ? left == 0 : in.pos == in.size) return;
    }
}

void ZstdSink::write(const char* data, std::size_t size) {
    pump(data, size, false);
    written_ += size;
}

void ZstdSink::finish() { pump(nullptr, 0, true); }

}  // namespace vorn::batch
