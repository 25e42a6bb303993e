// The page: images in (file picker or drop), one run per image in the worker, the report shown
// in a view that draws only the lines in sight, so a report of a million lines scrolls as
// fast as a short one. Download gives the exact bytes of standard output.
'use strict';

(() => {
    const $ = (id) => document.getElementById(id);
    const fileInput = $('file');
    const drop = $('drop');
    const entryList = $('entries');
    const status = $('status');
    const stderrBox = $('stderr');
    const download = $('download');
    const copyButton = $('copy');
    const findInput = $('find');
    const findPrevious = $('find-previous');
    const findNext = $('find-next');
    const found = $('found');
    const view = $('view');
    const spacer = $('spacer');
    const linesBox = $('lines');

    const kLineHeight = 18;  // px, as .line in the style sheet
    // Browsers cap the height of an element; a taller report maps the scroll range onto it.
    const kMaxHeight = 8000000;
    const number = new Intl.NumberFormat('en-US');
    const decoder = new TextDecoder('windows-1252');
    // Control bytes other than the tab drawn as their Unicode pictures (NUL as the symbol for
    // NUL), one character per byte, so byte offsets stay character offsets.
    const visible = (text) =>
        text.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, (c) =>
            String.fromCharCode(c === '\x7f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));

    const entries = [];
    let selected = null;
    let worker = null;
    let running = null;
    const queue = [];

    // The worker is made from the text of its data block: a page opened from file:// may not
    // start a worker from a file, but may from a blob: URL.
    function startWorker() {
        const source = $('vorn-worker').textContent;
        worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
        const base64 = $('vorn-wasm').textContent.trim();
        const raw = atob(base64);
        const wasm = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) wasm[i] = raw.charCodeAt(i);
        worker.postMessage({type: 'init', wasm}, [wasm.buffer]);
        worker.onmessage = (event) => onWorkerMessage(event.data);
        worker.onerror = (event) => {
            event.preventDefault();
            if (running) finishFailed(running, event.message || 'the worker stopped');
            worker = null;
        };
    }

    function addFiles(files) {
        let first = null;
        for (const file of files) {
            const entry = {
                id: entries.length + 1,
                name: file.name,
                file,
                state: 'queued',
                outBytes: 0,
                outLines: 0,
            };
            entries.push(entry);
            entry.button = makeEntryButton(entry);
            queue.push(entry);
            if (!first) first = entry;
        }
        if (first) select(first);
        pump();
    }

    function makeEntryButton(entry) {
        const item = document.createElement('li');
        const button = document.createElement('button');
        button.type = 'button';
        button.addEventListener('click', () => select(entry));
        item.append(button);
        entryList.append(item);
        return button;
    }

    async function pump() {
        if (running || queue.length === 0) return;
        const entry = queue.shift();
        running = entry;
        entry.state = 'running';
        entry.started = performance.now();
        update(entry);
        try {
            const bytes = await entry.file.arrayBuffer();
            if (!worker) startWorker();
            worker.postMessage({type: 'run', id: entry.id, bytes}, [bytes]);
        } catch (e) {
            finishFailed(entry, `the file cannot be read (${e.message || e})`);
        }
    }

    function onWorkerMessage(message) {
        const entry = entries[message.id - 1];
        if (!entry || entry !== running) return;
        if (message.type === 'progress') {
            entry.outBytes = message.bytes;
            entry.outLines = message.lines;
            update(entry);
        } else if (message.type === 'done') {
            finishDone(entry, message);
        } else if (message.type === 'failed') {
            finishFailed(entry, message.message);
        }
    }

    function finishDone(entry, message) {
        entry.code = message.code;
        entry.stdout = new Uint8Array(message.stdout);
        entry.stderr = decoder.decode(new Uint8Array(message.stderr));
        indexLines(entry);
        entry.url = URL.createObjectURL(new Blob([entry.stdout], {type: 'text/plain'}));
        entry.state = 'done';
        entry.ms = performance.now() - entry.started;
        entry.file = null;
        done(entry);
    }

    function finishFailed(entry, text) {
        entry.state = 'failed';
        entry.failure = text;
        done(entry);
    }

    function done(entry) {
        running = null;
        update(entry);
        pump();
    }

    // Line i spans starts[i] up to the next line's start (less its LF) or the end of the bytes.
    function indexLines(entry) {
        const bytes = entry.stdout;
        let count = 0;
        for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) count++;
        const open = bytes.length > 0 && bytes[bytes.length - 1] !== 10;
        const starts = new Uint32Array(count + (open ? 1 : 0) + 1);
        let n = 1;
        for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) starts[n++] = i + 1;
        entry.lineCount = count + (open ? 1 : 0);
        starts[entry.lineCount] = bytes.length + (open ? 1 : 0);
        entry.starts = starts;
    }

    function lineText(entry, index) {
        const start = entry.starts[index];
        const end = entry.starts[index + 1] - 1;
        return visible(decoder.decode(entry.stdout.subarray(start, end)));
    }

    // The run ended before its listing: an exit code other than 0, or the one early end that
    // succeeds (an image without imports).
    function lastMessage(entry) {
        if (entry.lineCount === 0) return '';
        const last = lineText(entry, entry.lineCount - 1);
        return entry.code !== 0 || last === 'No Import Table Found !' ? last : '';
    }

    function exitText(code) {
        return code < 0 ? `exit code ${code & 255} (${code})` : `exit code ${code}`;
    }

    function statusText(entry) {
        switch (entry.state) {
            case 'queued':
                return `${entry.name}: waiting for the run before it`;
            case 'running':
                return `${entry.name}: running, ${number.format(entry.outBytes)} bytes, ` +
                       `${number.format(entry.outLines)} lines of output so far`;
            case 'failed':
                return `${entry.name}: the run failed: ${entry.failure}`;
            default: {
                const message = lastMessage(entry);
                return `${entry.name}: ${exitText(entry.code)}, ` +
                       `${number.format(entry.stdout.length)} bytes, ` +
                       `${number.format(entry.lineCount)} lines, ${(entry.ms / 1000).toFixed(2)} s` +
                       (message ? `; last message: ${message}` : '');
            }
        }
    }

    function update(entry) {
        const detail = entry.state === 'done' ? exitText(entry.code) : entry.state;
        entry.button.replaceChildren(entry.name);
        const small = document.createElement('span');
        small.className = 'detail';
        small.textContent = detail;
        entry.button.append(small);
        if (entry === selected) show(entry);
    }

    function select(entry) {
        if (selected) selected.button.setAttribute('aria-current', 'false');
        selected = entry;
        entry.button.setAttribute('aria-current', 'true');
        show(entry);
        view.scrollTop = 0;
        render();
    }

    function show(entry) {
        status.textContent = statusText(entry);
        status.dataset.entry = String(entry.id);
        status.dataset.state = entry.state;
        if (entry.state === 'done') {
            status.dataset.code = String(entry.code);
            status.dataset.ms = entry.ms.toFixed(1);  // file read to report shown
        } else {
            delete status.dataset.code;
            delete status.dataset.ms;
        }
        status.classList.toggle('failed', entry.state === 'failed' || (entry.state === 'done' && entry.code !== 0));
        const ready = entry.state === 'done';
        stderrBox.hidden = !(ready && entry.stderr);
        stderrBox.textContent = ready ? entry.stderr : '';
        if (ready) {
            download.href = entry.url;
            download.download = `${entry.name}.txt`;
            download.removeAttribute('aria-disabled');
        } else {
            download.removeAttribute('href');
            download.setAttribute('aria-disabled', 'true');
        }
        copyButton.disabled = findInput.disabled = findPrevious.disabled = findNext.disabled = !ready;
        found.textContent = '';
        layout();
    }

    // --- the view: a spacer as tall as the report, and the lines in sight drawn over it.
    const rows = [];

    function layout() {
        const entry = selected;
        const count = entry && entry.state === 'done' ? entry.lineCount : 0;
        spacer.style.height = `${Math.min(count * kLineHeight, kMaxHeight)}px`;
        render();
    }

    function firstLine(entry) {
        const height = Math.min(entry.lineCount * kLineHeight, kMaxHeight);
        if (height < kMaxHeight) return Math.floor(view.scrollTop / kLineHeight);
        const range = height - view.clientHeight;
        const last = Math.max(0, entry.lineCount - Math.floor(view.clientHeight / kLineHeight));
        return range > 0 ? Math.round((view.scrollTop / range) * last) : 0;
    }

    function render() {
        const entry = selected;
        const count = entry && entry.state === 'done' ? entry.lineCount : 0;
        const inSight = Math.ceil(view.clientHeight / kLineHeight) + 1;
        while (rows.length < inSight) {
            const row = document.createElement('div');
            row.className = 'line';
            linesBox.append(row);
            rows.push(row);
        }
        const first = count ? Math.min(firstLine(entry), count - 1) : 0;
        const scaled = count * kLineHeight >= kMaxHeight;
        const top = scaled ? view.scrollTop : first * kLineHeight;
        linesBox.style.transform = `translateY(${top}px)`;
        for (let i = 0; i < rows.length; i++) {
            const row = rows[i];
            const index = first + i;
            if (i >= inSight || index >= count) {
                row.hidden = true;
                continue;
            }
            row.hidden = false;
            const text = lineText(entry, index);
            const hit = entry.hit && entry.hit.line === index ? entry.hit : null;
            row.classList.toggle('hit', Boolean(hit));
            row.dataset.line = String(index + 1);
            if (hit) {
                const column = hit.offset - entry.starts[index];
                const mark = document.createElement('mark');
                mark.textContent = text.slice(column, column + hit.length);
                row.replaceChildren(text.slice(0, column), mark, text.slice(column + hit.length));
            } else {
                row.textContent = text;
            }
        }
    }

    function scrollToLine(entry, index) {
        const height = Math.min(entry.lineCount * kLineHeight, kMaxHeight);
        const middle = Math.floor(view.clientHeight / kLineHeight / 2);
        if (height < kMaxHeight) {
            view.scrollTop = Math.max(0, (index - middle) * kLineHeight);
        } else {
            const last = Math.max(1, entry.lineCount - Math.floor(view.clientHeight / kLineHeight));
            view.scrollTop = (Math.max(0, index - middle) / last) * (height - view.clientHeight);
        }
        render();
    }

    view.addEventListener('scroll', render, {passive: true});
    new ResizeObserver(render).observe(view);

    // --- find: bytes compared with ASCII letters folded, from the current match on.
    const fold = (c) => (c >= 65 && c <= 90 ? c + 32 : c);

    function foldedBytes(entry) {
        if (!entry.folded) {
            entry.folded = new Uint8Array(entry.stdout.length);
            for (let i = 0; i < entry.stdout.length; i++) entry.folded[i] = fold(entry.stdout[i]);
        }
        return entry.folded;
    }

    function lineOf(entry, offset) {
        let low = 0;
        let high = entry.lineCount - 1;
        while (low < high) {
            const mid = (low + high + 1) >> 1;
            if (entry.starts[mid] <= offset) low = mid;
            else high = mid - 1;
        }
        return low;
    }

    function matchAt(bytes, at, query) {
        if (at < 0 || at + query.length > bytes.length) return false;
        for (let k = 1; k < query.length; k++) {
            if (bytes[at + k] !== query[k]) return false;
        }
        return true;
    }

    function find(forward) {
        const entry = selected;
        if (!entry || entry.state !== 'done') return;
        const text = findInput.value;
        if (!text) {
            entry.hit = null;
            found.textContent = '';
            render();
            return;
        }
        const query = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) {
            const c = text.charCodeAt(i);
            query[i] = c > 255 ? 0 : fold(c);
        }
        const bytes = foldedBytes(entry);
        const here = entry.hit ? entry.hit.offset : forward ? -1 : bytes.length;
        let at = -1;
        if ([...text].every((c) => c.charCodeAt(0) <= 255)) {
            at = forward ? searchForward(bytes, query, here + 1) : searchBackward(bytes, query, here - 1);
            if (at === -1) {  // once round the end
                at = forward ? searchForward(bytes, query, 0) : searchBackward(bytes, query, bytes.length - 1);
            }
        }
        if (at === -1) {
            entry.hit = null;
            found.textContent = 'not found';
            render();
            return;
        }
        const line = lineOf(entry, at);
        entry.hit = {offset: at, length: query.length, line};
        found.textContent = `line ${number.format(line + 1)} of ${number.format(entry.lineCount)}`;
        scrollToLine(entry, line);
    }

    function searchForward(bytes, query, from) {
        for (let i = bytes.indexOf(query[0], from); i !== -1; i = bytes.indexOf(query[0], i + 1)) {
            if (matchAt(bytes, i, query)) return i;
        }
        return -1;
    }

    function searchBackward(bytes, query, from) {
        if (from < 0) return -1;
        for (let i = bytes.lastIndexOf(query[0], from); i !== -1; i = i > 0 ? bytes.lastIndexOf(query[0], i - 1) : -1) {
            if (matchAt(bytes, i, query)) return i;
        }
        return -1;
    }

    findInput.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
            event.preventDefault();
            find(!event.shiftKey);
        } else if (event.key === 'Escape') {
            view.focus();
        }
    });
    findInput.addEventListener('input', () => {
        if (selected) selected.hit = null;
    });
    findNext.addEventListener('click', () => find(true));
    findPrevious.addEventListener('click', () => find(false));
    document.addEventListener('keydown', (event) => {
        if ((event.ctrlKey || event.metaKey) && event.key === 'f' && !findInput.disabled) {
            event.preventDefault();
            findInput.focus();
            findInput.select();
        }
    });

    // --- copy: the text as the view shows it; Download keeps the exact bytes.
    copyButton.addEventListener('click', async () => {
        const entry = selected;
        if (!entry || entry.state !== 'done') return;
        const text = visible(decoder.decode(entry.stdout)).replace(/\u240a/g, '\n');
        try {
            await navigator.clipboard.writeText(text);
            found.textContent = 'report copied';
        } catch (e) {
            found.textContent = `copy refused: ${e.message || e}`;
        }
    });

    // --- input: the picker and drops anywhere on the page.
    fileInput.addEventListener('change', () => {
        addFiles([...fileInput.files]);
        fileInput.value = '';
    });
    for (const name of ['dragenter', 'dragover']) {
        document.addEventListener(name, (event) => {
            event.preventDefault();
            drop.classList.add('over');
        });
    }
    document.addEventListener('dragleave', (event) => {
        if (!event.relatedTarget) drop.classList.remove('over');
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        drop.classList.remove('over');
        if (event.dataTransfer && event.dataTransfer.files.length) addFiles([...event.dataTransfer.files]);
    });
})();
