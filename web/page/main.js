// The page: images in (file picker or drop), a button and a status per run, the report in the
// view, Find, Copy, and Download, which gives the exact bytes of standard output.

const $ = (id) => document.getElementById(id);
const fileInput = $('file');
const drop = $('drop');
const entryList = $('entries');
const status = $('status');
const stderrBox = $('stderr');
const download = $('download');
const copyButton = $('copy');
const found = $('found');
const fold = $('fold');

const view = createView({view: $('view'), spacer: $('spacer'), linesBox: $('lines')});
const finder = createFind({input: $('find'), previous: $('find-previous'), next: $('find-next'), found, view});
const queue = createQueue(update);
let selected = null;

// The download link's object URL: one at a time, for the report shown, given up when the link
// leaves it, so that no report is held for a URL nobody can click any more.
let linked = null;  // {entry, url}

function link(entry) {
    if (linked && linked.entry === entry) return linked.url;
    if (linked) URL.revokeObjectURL(linked.url);
    linked = entry ? {entry, url: URL.createObjectURL(entry.report)} : null;
    return linked ? linked.url : null;
}

// The run ended before its listing: an exit code other than 0, or the one early end that
// succeeds (an image without imports).
function lastMessage(entry) {
    return entry.code !== 0 || entry.last === 'No Import Table Found !' ? entry.last : '';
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
            if (entry.cut) {
                return `${entry.name}: the report reached ${number.format(entry.cut.reached)} bytes, more than ` +
                       'this browser can keep, and was stopped there; its first ' +
                       `${number.format(entry.report.size)} bytes (${number.format(entry.lines.count)} lines) ` +
                       'are shown and can be downloaded. The command line, vorn IMAGE, gives all of it.';
            }
            const message = lastMessage(entry);
            return `${entry.name}: ${exitText(entry.code)}, ` +
                   `${number.format(entry.report.size)} bytes, ` +
                   `${number.format(entry.lines.count)} lines, ${(entry.ms / 1000).toFixed(2)} s` +
                   (message ? `; last message: ${message}` : '') +
                   (entry.unreadable ? ' (the browser could not read the file)' : '');
        }
    }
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

function update(entry) {
    const small = document.createElement('span');
    small.className = 'detail';
    small.textContent = entry.state !== 'done' ? entry.state : entry.cut ? 'stopped' : exitText(entry.code);
    entry.button.replaceChildren(entry.name, small);
    if (entry === selected) show(entry);
}

function select(entry) {
    if (selected) selected.button.setAttribute('aria-current', 'false');
    selected = entry;
    entry.button.setAttribute('aria-current', 'true');
    show(entry);
    view.rewind();
}

function show(entry) {
    status.textContent = statusText(entry);
    status.dataset.entry = String(entry.id);
    status.dataset.state = entry.state;
    if (entry.state === 'done' && !entry.cut) {
        status.dataset.code = String(entry.code);
        status.dataset.ms = entry.ms.toFixed(1);  // file read to report shown
    } else {
        delete status.dataset.code;
        delete status.dataset.ms;
    }
    status.classList.toggle('failed', entry.state === 'failed' || (entry.state === 'done' && entry.code !== 0));
    if (entry.state === 'done' && entry.cut) status.dataset.state = 'stopped';
    const ready = entry.state === 'done';
    stderrBox.hidden = !(ready && entry.stderr);
    stderrBox.textContent = ready ? entry.stderr : '';
    const url = link(ready ? entry : null);
    if (ready) {
        download.href = url;
        download.download = `${entry.name}.txt`;
        download.removeAttribute('aria-disabled');
    } else {
        download.removeAttribute('href');
        download.setAttribute('aria-disabled', 'true');
    }
    copyButton.disabled = !ready || entry.report.size > kCopyLimit;
    copyButton.title = ready && copyButton.disabled ? 'too large to copy: use Download' : '';
    view.show(ready ? entry.lines : null);
    finder.use(ready ? entry.lines : null);
}

function addFiles(files) {
    const added = queue.add(files);
    for (const entry of added) entry.button = makeEntryButton(entry);
    if (added.length) select(added[0]);
    foldText();
    queue.pump();
}

// On a narrow screen the header's text, the drop zone and the list fold away, once there is
// an image, to leave the height to the report; a wide one ignores the fold.
function foldText() {
    const count = entryList.children.length;
    const folded = document.body.classList.contains('folded');
    fold.hidden = count === 0;
    fold.setAttribute('aria-expanded', String(!folded));
    fold.textContent = folded ? `Show the images (${count})` : 'Hide the images';
}

fold.addEventListener('click', () => {
    document.body.classList.toggle('folded');
    foldText();
});

// Copy gives the text as the view shows it; Download keeps the exact bytes.
copyButton.addEventListener('click', async () => {
    if (!selected || selected.state !== 'done') return;
    try {
        await navigator.clipboard.writeText(await selected.lines.allText());
        found.textContent = 'report copied';
    } catch (e) {
        found.textContent = `copy refused: ${e.message || e}`;
    }
});

// The picker, and drops anywhere on the page.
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
