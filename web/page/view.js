// The view: a spacer as tall as the report, and only the lines in sight drawn over it, read
// from the report's Blob, so a report of millions of lines scrolls as fast as a short one.

function createView({view, spacer, linesBox}) {
    const kLineHeight = 18;  // px, as .line in the style sheet
    // Browsers cap the height of an element; a taller report maps the scroll range onto it.
    const kMaxHeight = 8000000;
    const rows = [];
    let lines = null;  // ReportLines, or null while there is no report to show
    let hit = null;    // {offset, length, line}: the match drawn marked

    const count = () => (lines ? lines.count : 0);
    const height = () => Math.min(count() * kLineHeight, kMaxHeight);

    function firstLine() {
        if (height() < kMaxHeight) return Math.floor(view.scrollTop / kLineHeight);
        const range = height() - view.clientHeight;
        const last = Math.max(0, count() - Math.floor(view.clientHeight / kLineHeight));
        return range > 0 ? Math.round((view.scrollTop / range) * last) : 0;
    }

    // Draws the lines in sight from the blocks at hand; those not yet read are read, and drawn
    // when they come (the view carries data-loading meanwhile).
    function render() {
        const inSight = Math.ceil(view.clientHeight / kLineHeight) + 1;
        while (rows.length < inSight) {
            const row = document.createElement('div');
            row.className = 'line';
            linesBox.append(row);
            rows.push(row);
        }
        const first = count() ? Math.min(firstLine(), count() - 1) : 0;
        const last = Math.min(first + inSight, count()) - 1;
        const scaled = count() * kLineHeight >= kMaxHeight;
        linesBox.style.transform = `translateY(${scaled ? view.scrollTop : first * kLineHeight}px)`;
        let missing = false;
        for (let i = 0; i < rows.length; i++) {
            const row = rows[i];
            const index = first + i;
            if (i >= inSight || index >= count()) {
                row.hidden = true;
                continue;
            }
            row.hidden = false;
            const text = lines.cached(index);
            if (text === undefined) missing = true;
            const marked = hit && hit.line === index && text !== undefined ? hit : null;
            row.classList.toggle('hit', Boolean(marked));
            row.dataset.line = String(index + 1);
            if (marked) {
                const column = marked.offset - lines.startOf(index);
                const mark = document.createElement('mark');
                mark.textContent = text.slice(column, column + marked.length);
                row.replaceChildren(text.slice(0, column), mark, text.slice(column + marked.length));
            } else {
                row.textContent = text || '';
            }
        }
        if (missing) {
            view.dataset.loading = 'true';
            const shown = lines;
            lines.load(first, last).then(() => {
                if (lines === shown) render();
            }, () => {
                if (lines === shown) delete view.dataset.loading;
            });
        } else {
            delete view.dataset.loading;
        }
    }

    view.addEventListener('scroll', render, {passive: true});
    new ResizeObserver(render).observe(view);

    return {
        // Shows `next` (or nothing) at the current scroll position, unmarked.
        show(next) {
            lines = next;
            hit = null;
            spacer.style.height = `${height()}px`;
            render();
        },
        mark(next) {
            hit = next;
            render();
        },
        rewind() {
            view.scrollTop = 0;
            render();
        },
        // Scrolls line `index` to the middle of the view.
        scrollToLine(index) {
            const middle = Math.floor(view.clientHeight / kLineHeight / 2);
            if (height() < kMaxHeight) {
                view.scrollTop = Math.max(0, (index - middle) * kLineHeight);
            } else {
                const last = Math.max(1, count() - Math.floor(view.clientHeight / kLineHeight));
                view.scrollTop = (Math.max(0, index - middle) / last) * (height() - view.clientHeight);
            }
            render();
        },
        focus() {
            view.focus();
        },
    };
}
