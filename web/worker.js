// The page's worker: compiles the module once, then runs one image per message, so the page
// stays responsive however long the report. Follows the module glue and run.js in one source.
//
// In:  {type: 'init', wasm: Uint8Array}
//      {type: 'run', id, bytes: ArrayBuffer}
// Out: {type: 'progress', id, bytes, lines}
//      {type: 'done', id, code, stdout: ArrayBuffer, stderr: ArrayBuffer}
//      {type: 'failed', id, message}
'use strict';

let compiled = null;

// Collects the bytes of one stream and counts its lines as they come.
class Collector {
    constructor() {
        this.chunks = [];
        this.size = 0;
        this.lines = 0;
    }
    add(view) {
        const copy = view.slice();
        for (let i = copy.indexOf(10); i !== -1; i = copy.indexOf(10, i + 1)) this.lines++;
        this.chunks.push(copy);
        this.size += copy.length;
    }
    take() {
        const all = new Uint8Array(this.size);
        let at = 0;
        for (const chunk of this.chunks) {
            all.set(chunk, at);
            at += chunk.length;
        }
        this.chunks = [];
        return all.buffer;
    }
}

async function runOne(id, bytes) {
    const out = new Collector();
    const err = new Collector();
    let reported = 0;
    const code = await runVorn({
        createVorn,
        wasm: await compiled,
        args: ['/image'],
        files: {'/image': new Uint8Array(bytes)},
        stdout(view) {
            out.add(view);
            const now = performance.now();
            if (now - reported > 100) {
                reported = now;
                postMessage({type: 'progress', id, bytes: out.size, lines: out.lines});
            }
        },
        stderr(view) {
            err.add(view);
        },
    });
    const stdout = out.take();
    const stderr = err.take();
    postMessage({type: 'done', id, code, stdout, stderr}, [stdout, stderr]);
}

onmessage = (event) => {
    const message = event.data;
    if (message.type === 'init') {
        compiled = WebAssembly.compile(message.wasm);
    } else if (message.type === 'run') {
        runOne(message.id, message.bytes).catch((e) => {
            postMessage({type: 'failed', id: message.id, message: String(e && e.message ? e.message : e)});
        });
    }
};
