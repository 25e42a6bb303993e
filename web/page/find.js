// Find: the bytes of the report compared with ASCII letters folded, from the current match on,
// once round the end. Each report keeps its last match while another is shown.

function createFind({input, previous, next, found, view}) {
    const fold = (c) => (c >= 65 && c <= 90 ? c + 32 : c);
    const foldedOf = new WeakMap();  // ReportLines -> its bytes folded
    const hits = new WeakMap();      // ReportLines -> {offset, length, line}
    let lines = null;

    function folded() {
        let bytes = foldedOf.get(lines);
        if (!bytes) {
            bytes = new Uint8Array(lines.bytes.length);
            for (let i = 0; i < bytes.length; i++) bytes[i] = fold(lines.bytes[i]);
            foldedOf.set(lines, bytes);
        }
        return bytes;
    }

    function matchAt(bytes, at, query) {
        if (at < 0 || at + query.length > bytes.length) return false;
        for (let k = 1; k < query.length; k++) {
            if (bytes[at + k] !== query[k]) return false;
        }
        return true;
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

    function land(hit, text) {
        if (hit) hits.set(lines, hit);
        else hits.delete(lines);
        found.textContent = text;
        view.mark(hit);
    }

    function find(forward) {
        if (!lines) return;
        const text = input.value;
        if (!text) {
            land(null, '');
            return;
        }
        // A character beyond windows-1252's byte range matches nothing.
        if ([...text].some((c) => c.charCodeAt(0) > 255)) {
            land(null, 'not found');
            return;
        }
        const query = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) query[i] = fold(text.charCodeAt(i));
        const bytes = folded();
        const current = hits.get(lines);
        const here = current ? current.offset : forward ? -1 : bytes.length;
        let at = forward ? searchForward(bytes, query, here + 1) : searchBackward(bytes, query, here - 1);
        if (at === -1) {
            at = forward ? searchForward(bytes, query, 0) : searchBackward(bytes, query, bytes.length - 1);
        }
        if (at === -1) {
            land(null, 'not found');
            return;
        }
        const line = lines.lineOf(at);
        land({offset: at, length: query.length, line},
             `line ${number.format(line + 1)} of ${number.format(lines.count)}`);
        view.scrollToLine(line);
    }

    input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
            event.preventDefault();
            find(!event.shiftKey);
        } else if (event.key === 'Escape') {
            view.focus();
        }
    });
    // A changed query starts again from the top.
    input.addEventListener('input', () => {
        if (!lines) return;
        hits.delete(lines);
        view.mark(null);
    });
    next.addEventListener('click', () => find(true));
    previous.addEventListener('click', () => find(false));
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
            lines = report;
            input.disabled = previous.disabled = next.disabled = !report;
            found.textContent = '';
            if (report) view.mark(hits.get(report) || null);
        },
    };
}
