#!/usr/bin/env node
// vorn under node: the page's wasm module run from a command line, with the same arguments,
// output bytes and exit code as the native program. Every argument that names a file or a
// folder of this machine is copied into the module's file system under the same path first.
'use strict';

const fs = require('fs');
const path = require('path');
const createVorn = require('./vorn.js');
const {runVorn} = require('./run.js');

// Blocks this thread for `ms` without using the processor.
const pause = new Int32Array(new SharedArrayBuffer(4));
const sleep = (ms) => Atomics.wait(pause, 0, 0, ms);

// Writes all of `bytes` to a descriptor; a failure throws, and the program sees it as a failed
// write(2). A descriptor that another process sharing it made non-blocking answers EAGAIN
// while its pipe is full: the write must still complete before the program goes on, and node
// has no synchronous poll, so it sleeps a little, then longer, while the reader drains it.
function writeAll(fd, bytes) {
    let done = 0;
    let wait = 1;
    while (done < bytes.length) {
        try {
            done += fs.writeSync(fd, bytes, done, bytes.length - done);
            wait = 1;
        } catch (e) {
            if (e.code !== 'EAGAIN') throw e;
            sleep(wait);
            wait = Math.min(wait * 2, 16);
        }
    }
}

async function main() {
    const args = process.argv.slice(2);
    const cwd = process.cwd();
    const files = {};
    const dirs = [];
    for (const arg of args) {
        const full = path.resolve(cwd, arg);
        try {
            const st = fs.statSync(full);
            if (st.isDirectory()) dirs.push(full);
            else if (st.isFile()) files[full] = fs.readFileSync(full);
        } catch (e) {
            // Missing or unreadable: absent in the module too, so the open fails there as well.
        }
    }
    const wasm = await WebAssembly.compile(fs.readFileSync(path.join(__dirname, 'vorn.wasm')));
    const code = await runVorn({
        createVorn,
        wasm,
        args,
        files,
        dirs,
        cwd,
        stdout: (bytes) => writeAll(1, bytes),
        stderr: (bytes) => writeAll(2, bytes),
    });
    process.exitCode = code;
}

main().catch((e) => {
    process.stderr.write(`vorn-node: ${e && e.stack ? e.stack : e}\n`);
    process.exitCode = 70;
});
