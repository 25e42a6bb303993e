/*
 * Cuts pending images into chunks, writes them out as one stream, and turns the reply files that
 * come back into published results. On the wire an image is known only by its chunk's number and
 * its place in that chunk, so sending and receiving must work from the same chunk list. A table of
 * landed flags with the same shape as that list is filled as replies are taken, and what is still
 * unset afterwards is reported as missing.
 */
#include "batch/round.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>

#include "batch/codec.hpp"
#include "batch/controller.hpp"
#include "batch/messages.hpp"

namespace vorn::batch {

std::vector<Chunk> make_chunks(const std::vector<std::size_t>& pending,
                               const std::vector<Image>& all, std::size_t images, uint64_t bytes) {
    std::vector<Chunk> chunks;
    for (const std::size_t index : pending) {
        const uint64_t size = all[index].identity.size;
        // With limits of 2 images and 100 bytes, sizes 60, 50, 10, 5 give {60}, {50, 10}, {5}: 60
        // + 50 passes the byte limit, then the third chunk opens on the image count. An image over
        // the byte limit gets a chunk to itself.
        if (chunks.empty() || chunks.back().images.size() >= images ||
            (chunks.back().bytes + size > bytes && !chunks.back().images.empty())) {
            chunks.emplace_back();
        }
        chunks.back().images.push_back(index);
        chunks.back().bytes += size;
    }
    return chunks;
}

namespace {

// The bytes of one image to send, or why it cannot go.
std::string read_image(int folder_fd, const Image& image, const std::string& marker,
                       std::vector<char>& bytes) {
    int error = 0;
    // O_NONBLOCK keeps the open from hanging if a FIFO now stands at the path; the fstat below
    // then turns it away.
    const sys::Fd fd = sys::open_beneath(folder_fd, image.path, O_RDONLY | O_NONBLOCK, error);
    if (!fd.ok()) return "cannot open the image: " + reason(error);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return "the image is no longer a regular file";
    }
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank since fstat ends the loop early, so the buffer is cut to what was really
    // read; the size sent in the image's head comes from it.
    bytes.resize(got);
    // The marker ends the chunk for GNU parallel: it is of this run and random, so no image
    // holds it unless it was made to; such an image is not sent.
    if (std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end()) {
        return "the image holds the end marker of the stream";
    }
    return {};
}

}  // namespace

void feed(int out, int folder_fd, const std::vector<Chunk>& chunks,
          const std::vector<Image>& images, const std::string& marker, unsigned level) {
    // With SIGPIPE ignored, a closed reader shows up as a failed write and ends the child with
    // status 1. SIGTERM goes back to its default, so a handler inherited across the fork does not
    // run here.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    std::vector<char> bytes;
    std::string record;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        record.clear();
        codec::put_request_head(record, static_cast<uint32_t>(c), level);
        if (sys::write_all(out, record) != 0) sys::exit_child(1);
        for (std::size_t i = 0; i < chunks[c].images.size(); ++i) {
            // The image is read whole before its head is written: once a size has gone out,
            // exactly that many bytes must follow, so a failure has to be known while a not-sent
            // record can still take its place.
            const std::string why =
                read_image(folder_fd, images[chunks[c].images[i]], marker, bytes);
            record.clear();
            if (why.empty()) {
                codec::put_image_head(record, static_cast<uint32_t>(i), bytes.size());
                if (sys::write_all(out, record) != 0 ||
                    sys::write_all(out, bytes.data(), bytes.size()) != 0) {
                    sys::exit_child(1);
                }
            } else {
                codec::put_not_sent(record, static_cast<uint32_t>(i), why);
                if (sys::write_all(out, record) != 0) sys::exit_child(1);
            }
        }
        record.clear();
        codec::put_end(record);
        record += marker;
        if (sys::write_all(out, record) != 0) sys::exit_child(1);
    }
    sys::exit_child(0);
}

Round::Round(Batch& batch, const std::vector<Chunk>& chunks)
    : batch_(batch), chunks_(chunks), landed_(chunks.size()) {
    // The flags follow the chunks' shape, and the chunk list is held by reference, so it must
    // outlive this object unchanged.
    for (std::size_t c = 0; c < chunks.size(); ++c)
        landed_[c].assign(chunks[c].images.size(), false);
}

void Round::take(int dir, const std::string& name) {
    int error = 0;
    const sys::Fd fd = sys::open_at(dir, name, O_RDONLY | O_NOFOLLOW, error);
    if (!fd.ok()) return;
    codec::Reader in(fd.get());
    uint32_t chunk = 0;
    // The chunk number comes from the stream, so it is checked before it indexes anything.
    if (in.magic(codec::kReplyMagic) && in.u32(chunk) && chunk < chunks_.size()) records(in, chunk);
    unlinkat(dir, name.c_str(), 0);
}

void Round::records(codec::Reader& in, uint32_t chunk) {
    Store& store = batch_.store();
    for (;;) {
        unsigned char tag = 0;
        if (!in.u8(tag) || tag == 'E') return;
        if (tag == 'K') continue;
        uint32_t index = 0;
        // A repeated index ends the reading too, so the first outcome of an image stands, even
        // across reply files.
        if (!in.u32(index) || index >= landed_[chunk].size() || landed_[chunk][index]) return;
        const std::size_t image = chunks_[chunk].images[index];
        codec::Result result;
        std::string temporary;
        if (tag == 'N') {
            if (!in.text(result.message)) return;
        } else if (tag == 'R') {
            uint32_t code = 0;
            uint64_t size = 0;
            uint64_t compressed = 0;
            if (!in.u32(code) || !in.u64(size) || !in.u64(compressed)) return;
            temporary = store.temporary();
            int error = 0;
            sys::Fd out = sys::open_at(
                store.temporary_fd(), temporary, O_WRONLY | O_CREAT | O_EXCL, error, 0644);
            // A compressed report is kept as it came: one frame, made on the host.
            const bool whole = in.copy(out.get(), compressed != 0 ? compressed : size, error);
            // The close comes before publishing because a delayed write error may surface only
            // here; an earlier error is kept over it.
            const int closed = out.close();
            if (error == 0) error = closed;
            std::string message;
            if (!whole || !in.text(message)) {
                store.forget(temporary);
                return;  // cut: the image goes out again
            }
            // A local write failure is still an outcome: the image lands without a report and is
            // not listed as missing, unlike one whose record was cut.
            if (error != 0) {
                result = codec::no_report("cannot write the report: " + reason(error), error);
            } else {
                result.made = true;
                result.code = static_cast<int>(code);
                result.size = size;
                result.compressed = compressed;
                result.message = std::move(message);
            }
        } else {
            return;
        }
        // Set only once the whole record is read; each early return above leaves the image
        // missing.
        landed_[chunk][index] = true;
        ++count_;
        batch_.publish(image, temporary, std::move(result));
    }
}

std::vector<std::size_t> Round::missing(std::vector<bool>& chunk_missed) const {
    std::vector<std::size_t> left;
    chunk_missed.assign(chunks_.size(), false);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        for (std::size_t i = 0; i < chunks_[c].images.size(); ++i) {
            // With chunks {4, 7} and {9} and only 7 not landed, the result is {7} and the chunk
            // flags are {true, false}.
            if (landed_[c][i]) continue;
            left.push_back(chunks_[c].images[i]);
            chunk_missed[c] = true;
        }
    }
    return left;
}

}  // namespace vorn::batch
