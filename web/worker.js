// The page's worker: compiles the module once, then runs one image per message, so the page
// stays responsive however long the report. Follows the module glue and run.js in one source.
//
// The image is not copied: emscripten's WORKERFS mounts the File, and each read(2) of vorn
// reads that part of it (through a cache of blocks) with a synchronous FileReader, so an image
// of any size the browser can open costs only what vorn reads of it. Standard output leaves in
// Blobs of kPiece bytes, which the browser may keep on disk, with the start of every
// kStride-th line.
//
// In:  {type: 'init', wasm: Uint8Array}
//      {type: 'run', id, file: File}
// Out: {type: 'ready'}                                      (the worker's script is loaded)
//      {type: 'piece', id, blob, marks: [offset, ...]}      (the next kPiece bytes of output)
//      {type: 'progress', id, bytes, lines}
//      {type: 'done', id, code, lines, stderr: ArrayBuffer, unreadable, refused}
//      (refused: 0, or the size the report reached when the browser would keep no more)
//      {type: 'failed', id, message}
'use strict';

const kPiece = 16 << 20;  // bytes of standard output per Blob
const kAttempts = 20;     // times a piece the browser refused is made again,
const kPause = 100;       // ms after each refusal
const kStride = 256;      // lines between two entries of the line index, as in page/queue.js
let compiled = null;

// Standard output in pieces: the bytes of the open piece, the line count, and the offsets
// where lines kStride, 2 kStride, ... start.
class Pieces {
    constructor(id) {
        this.id = id;
        this.open = new Uint8Array(kPiece);
        this.used = 0;
        this.size = 0;
        this.lines = 0;
        this.marks = [];
        this.reported = 0;
        this.held = null;     // the piece made last, not yet posted, with its bytes
        this.spare = null;    // the bytes of the piece posted last, for the next
        this.kept = 0;        // bytes of the pieces posted
        this.refused = 0;     // the size reached when the browser refused a piece
    }
    add(view) {
        if (this.refused) throw refusal();
        for (let i = view.indexOf(10); i !== -1; i = view.indexOf(10, i + 1)) {
            if (++this.lines % kStride === 0) this.marks.push(this.size + i + 1);
        }
        this.size += view.length;
        for (let at = 0; at < view.length;) {
            const n = Math.min(view.length - at, kPiece - this.used);
            this.open.set(view.subarray(at, at + n), this.used);
            this.used += n;
            at += n;
            if (this.used === kPiece) this.flush();
        }
        const now = performance.now();
        if (now - this.reported > 100) {
            this.reported = now;
            postMessage({type: 'progress', id: this.id, bytes: this.size, lines: this.lines});
        }
    }
    // The piece made last is read back at its last byte before it is posted, once the next one
    // is made: that waits until the browser holds it, so the run never gets more than a piece
    // ahead of the browser. The browser may refuse a piece while it moves others to disk, so a
    // refused piece is made again from its bytes, kept until then, for up to two seconds; if the
    // browser still refuses it the write fails, and vorn ends as it does on a full disk.
    flush(last = false) {
        const piece = this.used > 0 || this.marks.length > 0
            ? {bytes: this.open, used: this.used, marks: this.marks, blob: new Blob([this.open.subarray(0, this.used)])}
            : null;
        this.marks = [];
        this.used = 0;
        if (this.held) {
            this.post(this.held);
            this.spare = this.held.bytes;
        }
        this.open = this.spare || new Uint8Array(kPiece);
        this.spare = null;
        this.held = piece;
        if (last && piece) this.post(piece);
    }
    post(piece) {
        for (let attempt = 0; piece.used > 0; attempt++) {
            try {
                new FileReaderSync().readAsArrayBuffer(piece.blob.slice(piece.used - 1));
                break;
            } catch (e) {
                if (attempt === kAttempts) {
                    this.refused = this.kept + piece.used;
                    throw refusal();
                }
                // A worker has no sleep: Atomics.wait needs a SharedArrayBuffer, which a page
                // from file:// does not get. A refusal is rare, so the wait spins.
                for (const until = performance.now() + kPause; performance.now() < until;) {
                    // the browser moves pieces to disk meanwhile
                }
                piece.blob = new Blob([piece.bytes.subarray(0, piece.used)]);
            }
        }
        this.kept += piece.used;
        postMessage({type: 'piece', id: this.id, blob: piece.blob, marks: piece.marks});
    }
}

const refusal = () => Object.assign(new Error('the browser keeps no more of the report'), {code: 'ENOSPC'});

class Collector {
    constructor() {
        this.chunks = [];
    }
    add(view) {
        this.chunks.push(view.slice());
    }
    take() {
        return new Blob(this.chunks);
    }
}

// Whether the browser can read the file at all (a file moved or deleted since it was chosen,
// a folder, one the system refuses): a one-byte read, which costs the same at any size. Such a
// read may also come back short rather than fail.
function readable(file) {
    try {
        return new FileReaderSync().readAsArrayBuffer(file.slice(0, 1)).byteLength === Math.min(1, file.size);
    } catch (e) {
        return false;
    }
}

// WORKERFS's reads, through a cache of blocks: each read of a File is a round trip to the
// browser, and vorn reads the names of imports and exports a line at a time. WORKERFS itself
// counts a read as whole whatever it got, so a short read, like one that fails, ends the run
// under a name of its own (not the browser's text) and vorn never takes missing bytes for
// zeros.
const kBlock = 256 << 10;
const kCachedBlocks = 16;

function readSlice(file, from, to) {
    let bytes = null;
    try {
        bytes = new FileReaderSync().readAsArrayBuffer(file.slice(from, to));
    } catch (e) {
        // as short
    }
    if (!bytes || bytes.byteLength !== to - from) {
        throw new Error('the image could no longer be read while the report was made ' +
                        '(it was changed, moved or deleted)');
    }
    return new Uint8Array(bytes);
}

function blockReader() {
    const blocks = new Map();  // index -> bytes, the most recently used last
    const blockOf = (file, index) => {
        let block = blocks.get(index);
        if (block) {
            blocks.delete(index);
        } else {
            block = readSlice(file, index * kBlock, Math.min(file.size, (index + 1) * kBlock));
            if (blocks.size === kCachedBlocks) blocks.delete(blocks.keys().next().value);
        }
        blocks.set(index, block);
        return block;
    };
    return (stream, buffer, offset, length, position) => {
        const file = stream.node.contents;
        if (position >= file.size) return 0;
        const end = Math.min(file.size, position + length);
        if (end - position > kBlock) {
            buffer.set(readSlice(file, position, end), offset);
            return end - position;
        }
        for (let at = position; at < end;) {
            const index = Math.floor(at / kBlock);
            const block = blockOf(file, index);
            const from = at - index * kBlock;
            const n = Math.min(end - at, block.length - from);
            buffer.set(block.subarray(from, from + n), offset + at - position);
            at += n;
        }
        return end - position;
    };
}

async function runOne(id, file) {
    const out = new Pieces(id);
    const err = new Collector();
    // A file that cannot be read at all is left out of the module's file system, so vorn
    // says what it says of an image it cannot open, with its exit code.
    const unreadable = !readable(file);
    const code = await runVorn({
        createVorn,
        wasm: await compiled,
        args: ['/image'],
        prepare(FS) {
            if (unreadable) return;
            const WORKERFS = FS.filesystems.WORKERFS;
            WORKERFS.stream_ops.read = blockReader();
            FS.mkdir('/input');
            FS.mount(WORKERFS, {blobs: [{name: 'image', data: file}]}, '/input');
            FS.symlink('/input/image', '/image');
        },
        stdout(view) {
            out.add(view);
        },
        stderr(view) {
            err.add(view);
        },
    });
    if (!out.refused) {
        try {
            out.flush(true);
        } catch (e) {
            // refused: the end of the report is not kept
        }
    }
    const stderr = await err.take().arrayBuffer();
    postMessage({type: 'done', id, code, lines: out.lines, stderr, unreadable, refused: out.refused}, [stderr]);
}

onmessage = (event) => {
    const message = event.data;
    if (message.type === 'init') {
        compiled = WebAssembly.compile(message.wasm);
        postMessage({type: 'ready'});
    } else if (message.type === 'run') {
        runOne(message.id, message.file).catch((e) => {
            postMessage({type: 'failed', id: message.id, message: String(e && e.message ? e.message : e)});
        });
    }
};
