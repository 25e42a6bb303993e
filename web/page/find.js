// Find: the bytes of the report compared with ASCII letters folded, from the current match on,
// once round the end, read from the report's Blob a piece at a time. Each report keeps its last
// match while another is shown.

// Each character the view shows, and the byte it shows: windows-1252 (€ for 80, ™ for 99 and so
// on) with the control bytes as their pictures, and the tab and the control bytes themselves.
const kByteOfShown = (() => {
    const map = new Map();
    for (let b = 0; b < 256; b++) {
        const text = reportDecoder.decode(Uint8Array.of(b));
        map.set(text, b);
        map.set(visible(text), b);
    }
    return map;
})();

const kFindPiece = 4 << 20;  // bytes of the report read and compared at a time

function createFind({input, previous, next, found, view}) {
    const fold = (c) => (c >= 65 && c <= 90 ? c + 32 : c);
    const hits = new WeakMap();  // ReportLines -> {offset, length, line}
    let lines = null;
    let search = 0;  // the number of the latest search: an older one gives up

    // The query as the bytes that show it, folded; null if some character is never shown.
    function queryBytes(text) {
        const chars = [...text];
        const query = new Uint8Array(chars.length);
        for (let i = 0; i < chars.length; i++) {
            const b = kByteOfShown.get(chars[i]);
            if (b === undefined) return null;
            query[i] = fold(b);
        }
        return query;
    }

    // The first (or, backward, the last) match that starts in [low, high), or -1.
    async function searchRange(report, query, low, high, forward, mine) {
        const n = query.length;
        for (let done = 0; done < high - low && mine === search;) {
            const count = Math.min(kFindPiece, high - low - done);
            const from = forward ? low + done : high - done - count;
            done += count;
            const bytes = new Uint8Array(await report.blob.slice(from, Math.min(report.size, from + count + n - 1)).arrayBuffer());
            for (let i = 0; i < bytes.length; i++) bytes[i] = fold(bytes[i]);
            const match = (i) => {
                for (let k = 1; k < n; k++) if (bytes[i + k] !== query[k]) return false;
                return i + n <= bytes.length;
            };
            if (forward) {
                for (let i = bytes.indexOf(query[0]); i !== -1 && i < count; i = bytes.indexOf(query[0], i + 1)) {
                    if (match(i)) return from + i;
                }
            } else {
                for (let i = bytes.lastIndexOf(query[0], count - 1); i !== -1; i = i > 0 ? bytes.lastIndexOf(query[0], i - 1) : -1) {
                    if (match(i)) return from + i;
                }
            }
        }
        return -1;
    }

    function land(hit, text) {
        if (hit) hits.set(lines, hit);
        else hits.delete(lines);
        found.textContent = text;
        delete found.dataset.busy;
        view.mark(hit);
    }

    async function find(forward) {
        if (!lines) return;
        const mine = ++search;
        const report = lines;
        const text = input.value;
        if (!text) {
            land(null, '');
            return;
        }
        const query = queryBytes(text);
        if (!query) {
            land(null, 'not found');
            return;
        }
        found.dataset.busy = 'true';
        found.textContent = 'searching…';
        const current = hits.get(report);
        const here = current ? current.offset : forward ? -1 : report.size;
        let at = forward ? await searchRange(report, query, here + 1, report.size, true, mine)
                         : await searchRange(report, query, 0, Math.max(0, here), false, mine);
        if (at === -1 && mine === search) {
            at = forward ? await searchRange(report, query, 0, Math.min(report.size, here + 1), true, mine)
                         : await searchRange(report, query, Math.max(0, here), report.size, false, mine);
        }
        if (mine !== search || report !== lines) return;
        if (at === -1) {
            land(null, 'not found');
            return;
        }
        const line = await report.lineOf(at);
        if (mine !== search || report !== lines) return;
        land({offset: at, length: query.length, line},
             `line ${number.format(line + 1)} of ${number.format(report.count)}`);
        view.scrollToLine(line);
    }

    const failed = (e) => {
        found.textContent = `find failed: ${e.message || e}`;
        delete found.dataset.busy;
    };
    input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
            event.preventDefault();
            find(!event.shiftKey).catch(failed);
        } else if (event.key === 'Escape') {
            view.focus();
        }
    });
    // A changed query starts again from the top.
    input.addEventListener('input', () => {
        if (!lines) return;
        search++;
        hits.delete(lines);
        delete found.dataset.busy;
        view.mark(null);
    });
    next.addEventListener('click', () => find(true).catch(failed));
    previous.addEventListener('click', () => find(false).catch(failed));
    document.addEventListener('keydown', (event) => {
        if ((event.ctrlKey || event.metaKey) && event.key === 'f' && !input.disabled) {
            event.preventDefault();
            input.focus();
            input.select();
        }
    });

    return {
        // Finds in `report` (null: in nothing, disabled), marking its last match if it has one.
        use(report) {
            if (report !== lines) search++;
            lines = report;
            input.disabled = previous.disabled = next.disabled = !report;
            found.textContent = '';
            delete found.dataset.busy;
            if (report) view.mark(hits.get(report) || null);
        },
    };
}
