// The runs: one entry per image, run one after the other in the worker, which is started on
// the first run. `changed(entry)` hears of every change of an entry's state or progress.
//
// An entry: {id, name, state: 'queued' | 'running' | 'done' | 'failed', outBytes, outLines}
// and, once done, {code, stdout (Uint8Array), stderr (text), lines (ReportLines), url, ms};
// once failed, {failure}.

function createQueue(changed) {
    const entries = [];
    const waiting = [];
    let running = null;
    let worker = null;

    // The worker is made from the text of its data block: a page opened from file:// may not
    // start a worker from a file, but may from a blob: URL.
    function startWorker() {
        const source = document.getElementById('vorn-worker').textContent;
        worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
        const raw = atob(document.getElementById('vorn-wasm').textContent.trim());
        const wasm = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) wasm[i] = raw.charCodeAt(i);
        worker.postMessage({type: 'init', wasm}, [wasm.buffer]);
        worker.onmessage = (event) => heard(event.data);
        worker.onerror = (event) => {
            event.preventDefault();
            if (running) fail(running, event.message || 'the worker stopped');
            worker = null;
        };
    }

    async function pump() {
        if (running || waiting.length === 0) return;
        const entry = waiting.shift();
        running = entry;
        entry.state = 'running';
        entry.started = performance.now();
        changed(entry);
        try {
            const bytes = await entry.file.arrayBuffer();
            if (!worker) startWorker();
            worker.postMessage({type: 'run', id: entry.id, bytes}, [bytes]);
        } catch (e) {
            fail(entry, `the file cannot be read (${e.message || e})`);
        }
    }

    function heard(message) {
        const entry = entries[message.id - 1];
        if (!entry || entry !== running) return;
        if (message.type === 'progress') {
            entry.outBytes = message.bytes;
            entry.outLines = message.lines;
            changed(entry);
        } else if (message.type === 'done') {
            entry.code = message.code;
            entry.stdout = new Uint8Array(message.stdout);
            entry.stderr = reportDecoder.decode(new Uint8Array(message.stderr));
            entry.lines = new ReportLines(entry.stdout);
            entry.url = URL.createObjectURL(new Blob([entry.stdout], {type: 'text/plain'}));
            entry.state = 'done';
            entry.ms = performance.now() - entry.started;
            entry.file = null;
            end(entry);
        } else if (message.type === 'failed') {
            fail(entry, message.message);
        }
    }

    function fail(entry, text) {
        entry.state = 'failed';
        entry.failure = text;
        end(entry);
    }

    function end(entry) {
        running = null;
        changed(entry);
        pump();
    }

    return {
        // Queues `files` (File objects) and returns their new entries, in order; pump() starts
        // the next run when none is running.
        add(files) {
            const added = files.map((file, i) => ({
                id: entries.length + 1 + i,
                name: file.name,
                file,
                state: 'queued',
                outBytes: 0,
                outLines: 0,
            }));
            entries.push(...added);
            waiting.push(...added);
            return added;
        },
        pump,
    };
}
