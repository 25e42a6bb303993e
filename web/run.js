// One run of the wasm build: a fresh module instance, the input files put into its in-memory
// file system (or mounted by the caller), main() called with the arguments, standard output and standard error captured
// as bytes. Shared by the page's worker and the node front-end.
'use strict';

// Emscripten's own standard streams go through print(), which works by lines of text and
// loses NUL bytes (the PE signature line has them). These devices hand on every write(2)
// exactly as the program made it.
// A sink that fails with a system error (node's `code`) passes it on, so the program names
// the real reason ("No space left on device"), as the native one does. The values are errno
// of the module's C library (WASI's numbers).
const kErrno = {EACCES: 2, EBADF: 8, EDQUOT: 19, EFBIG: 22, EIO: 29, ENOSPC: 51, EPERM: 63, EPIPE: 64};

let nextDevice = 0;

// Opens a character device whose writes call `sink(bytes)`, `bytes` being a view into the
// module's memory valid for that call only. A sink that throws fails the write(2) with its
// error, or EIO, so the program sees a write error exactly as it would see one from a pipe.
function openSink(FS, name, sink) {
    const dev = FS.makedev(64, nextDevice++);
    FS.registerDevice(dev, {
        write(stream, buffer, offset, length) {
            try {
                sink(new Uint8Array(buffer.buffer, buffer.byteOffset + offset, length));
            } catch (e) {
                throw new FS.ErrnoError(kErrno[e && e.code] || kErrno.EIO);
            }
            return length;
        },
    });
    FS.mkdev('/dev/' + name, dev);
    return FS.open('/dev/' + name, 'w');
}

// Runs `args` (argv without the program name) in a new instance of `wasm`, a compiled
// WebAssembly.Module of vorn, whose factory is `createVorn`. `files` maps absolute paths to
// their bytes, `dirs` lists absolute directories to create, `cwd` is the working directory;
// `prepare(FS)`, if given, sets up more of the file system (the page's worker mounts the image).
// Returns the exit status that main() returned; throws the instantiation's error if the
// module cannot be instantiated (too little memory, or imports that do not fit).
async function runVorn({createVorn, wasm, args, files = {}, dirs = [], cwd = '/', prepare, stdout, stderr}) {
    // The module's promise settles only once receive() is called, so a failed instantiation
    // ends the run through a promise of its own.
    let failed;
    const failure = new Promise((resolve, reject) => {
        failed = reject;
    });
    const vorn = await Promise.race([
        createVorn({
            noInitialRun: true,
            instantiateWasm(imports, receive) {
                WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm), failed);
                return {};
            },
            print() {},
            printErr() {},
        }),
        failure,
    ]);
    const FS = vorn.FS;
    FS.close(FS.getStream(1));
    FS.close(FS.getStream(2));
    const out = openSink(FS, 'vorn-stdout', stdout);
    const err = openSink(FS, 'vorn-stderr', stderr);
    if (out.fd !== 1 || err.fd !== 2) throw new Error('vorn: standard streams not at fd 1 and 2');

    for (const dir of dirs) FS.mkdirTree(dir);
    for (const [path, bytes] of Object.entries(files)) {
        FS.mkdirTree(path.slice(0, path.lastIndexOf('/')) || '/');
        FS.writeFile(path, bytes);
    }
    if (prepare) prepare(FS);
    FS.mkdirTree(cwd);
    FS.chdir(cwd);
    return vorn.callMain(args);
}

if (typeof module === 'object' && module.exports) module.exports = {runVorn};
