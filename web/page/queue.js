// The runs: one entry per image, run one after the other in the worker, which is started on
// the first run. `changed(entry)` hears of every change of an entry's state or progress.
//
// An entry: {id, name, state: 'queued' | 'running' | 'done' | 'failed', outBytes, outLines}
// and, once done, {code, stderr (text), lines (ReportLines), report (Blob), last (its last
// line's text), ms, unreadable}, and {cut: {reached}} if the report outgrew what the browser
// can keep (its first part kept, `code` null); once failed, {failure}.

const kStride = 256;  // lines between two entries of the worker's line index

function createQueue(changed) {
    const entries = [];
    const waiting = [];
    let running = null;
    let worker = null;

    // The worker is made from the text of its data block: a page opened from file:// may not
    // start a worker from a file, but may from a blob: URL, given up once the worker is loaded.
    function startWorker() {
        const source = document.getElementById('vorn-worker').textContent;
        const url = URL.createObjectURL(new Blob([source], {type: 'text/javascript'}));
        const raw = atob(document.getElementById('vorn-wasm').textContent.trim());
        const wasm = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) wasm[i] = raw.charCodeAt(i);
        const started = new Worker(url);
        worker = started;
        started.postMessage({type: 'init', wasm}, [wasm.buffer]);
        started.onmessage = (event) => {
            if (event.data.type === 'ready') URL.revokeObjectURL(url);
            else heard(event.data);
        };
        started.onerror = (event) => {
            event.preventDefault();
            URL.revokeObjectURL(url);
            if (worker !== started) return;
            worker = null;
            if (running) fail(running, event.message || 'the worker stopped');
        };
    }

    function pump() {
        if (running || waiting.length === 0) return;
        const entry = waiting.shift();
        running = entry;
        entry.state = 'running';
        entry.started = performance.now();
        entry.pieces = [];
        entry.marks = [0];
        changed(entry);
        if (!worker) startWorker();
        worker.postMessage({type: 'run', id: entry.id, file: entry.file});
    }

    async function finish(entry, message) {
        const report = new Blob(entry.pieces, {type: 'text/plain'});
        entry.pieces = null;
        if (message.refused) entry.cut = {reached: message.refused};
        // Of a report cut short, whole strides of lines, up to the last mark.
        const whole = !entry.cut;
        const lf = whole ? message.lines : (entry.marks.length - 1) * kStride;
        const upTo = whole ? report.size : entry.marks[entry.marks.length - 1];
        const kept = whole ? report : report.slice(0, upTo, 'text/plain');
        const open = whole && report.size > 0 &&
                     new Uint8Array(await report.slice(report.size - 1).arrayBuffer())[0] !== 10;
        entry.report = kept;
        entry.lines = new ReportLines({blob: kept, marks: entry.marks, lf, stride: kStride, open});
        entry.marks = null;
        entry.last = entry.lines.count ? await entry.lines.text(entry.lines.count - 1) : '';
        entry.code = entry.cut ? null : message.code;
        // vorn's own word on the cut (a write that failed) would only confuse.
        entry.stderr = entry.cut ? '' : reportDecoder.decode(new Uint8Array(message.stderr));
        entry.unreadable = Boolean(message.unreadable);
        entry.state = 'done';
        entry.ms = performance.now() - entry.started;
        entry.file = null;
        end(entry);
    }

    function heard(message) {
        const entry = entries[message.id - 1];
        if (!entry || entry !== running) return;
        if (message.type === 'piece') {
            entry.pieces.push(message.blob);
            for (const mark of message.marks) entry.marks.push(mark);
        } else if (message.type === 'progress') {
            entry.outBytes = message.bytes;
            entry.outLines = message.lines;
            changed(entry);
        } else if (message.type === 'done') {
            finish(entry, message).catch((e) => fail(entry, String(e && e.message ? e.message : e)));
        } else if (message.type === 'failed') {
            fail(entry, message.message);
        }
    }

    function fail(entry, text) {
        entry.state = 'failed';
        entry.failure = text;
        entry.pieces = entry.marks = entry.file = null;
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
                // Asked at once, so that the browser takes the file as it is now: one changed or
                // deleted before its run is then refused, not read as another file.
                imageSize: file.size,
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
