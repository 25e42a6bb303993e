// The report as lines, read from its Blob a block of lines at a time: the worker gives the start
// of every `stride`-th line, so the page keeps a small index and only the blocks in sight
// decoded. The bytes are windows-1252, one character per byte, so byte offsets stay character
// offsets.

const reportDecoder = new TextDecoder('windows-1252');
const number = new Intl.NumberFormat('en-US');

// Control bytes other than the tab drawn as their Unicode pictures (NUL as the symbol for NUL).
const visible = (text) =>
    text.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, (c) =>
        String.fromCharCode(c === '\x7f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));

const kCachedBlocks = 64;
const kCopyLimit = 64 << 20;  // bytes: Copy makes one string of the whole report

class ReportLines {
    // `blob` holds the bytes, `marks[j]` is where line j * stride starts (marks[0] is 0), `lf`
    // counts the LF bytes; a last line without its LF counts as a line.
    constructor({blob, marks, lf, stride, open}) {
        this.blob = blob;
        this.size = blob.size;
        this.marks = marks;
        this.stride = stride;
        this.count = lf + (open ? 1 : 0);
        this.blocks = new Map();   // j -> {starts: absolute line starts, texts}
        this.loading = new Map();  // j -> promise of that block
    }

    blockEnd(j) {
        return j + 1 < this.marks.length ? this.marks[j + 1] : this.size;
    }

    async readBlock(j) {
        const base = this.marks[j];
        const bytes = new Uint8Array(await this.blob.slice(base, this.blockEnd(j)).arrayBuffer());
        const starts = [];
        const texts = [];
        let start = 0;
        for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) {
            starts.push(base + start);
            texts.push(visible(reportDecoder.decode(bytes.subarray(start, i))));
            start = i + 1;
        }
        if (start < bytes.length) {
            starts.push(base + start);
            texts.push(visible(reportDecoder.decode(bytes.subarray(start))));
        }
        return {starts, texts};
    }

    block(j) {
        const have = this.blocks.get(j);
        if (have) {
            this.blocks.delete(j);  // the most recently used goes last
            this.blocks.set(j, have);
            return Promise.resolve(have);
        }
        if (!this.loading.has(j)) {
            this.loading.set(j, this.readBlock(j).then((block) => {
                this.loading.delete(j);
                this.blocks.set(j, block);
                while (this.blocks.size > kCachedBlocks) this.blocks.delete(this.blocks.keys().next().value);
                return block;
            }, (e) => {
                this.loading.delete(j);
                throw e;
            }));
        }
        return this.loading.get(j);
    }

    // The text line `index` shows, if its block is at hand; undefined otherwise.
    cached(index) {
        const block = this.blocks.get(Math.floor(index / this.stride));
        return block ? block.texts[index % this.stride] : undefined;
    }

    startOf(index) {
        const block = this.blocks.get(Math.floor(index / this.stride));
        return block ? block.starts[index % this.stride] : undefined;
    }

    // Reads the blocks of lines first..last (inclusive).
    async load(first, last) {
        const wanted = [];
        for (let j = Math.floor(first / this.stride); j <= Math.floor(last / this.stride); j++) wanted.push(this.block(j));
        await Promise.all(wanted);
    }

    async text(index) {
        await this.load(index, index);
        return this.cached(index);
    }

    // The line that holds byte `offset`.
    async lineOf(offset) {
        let low = 0;
        let high = this.marks.length - 1;
        while (low < high) {
            const mid = (low + high + 1) >> 1;
            if (this.marks[mid] <= offset) low = mid;
            else high = mid - 1;
        }
        const {starts} = await this.block(low);
        let k = 0;
        while (k + 1 < starts.length && starts[k + 1] <= offset) k++;
        return low * this.stride + k;
    }

    // All of it as the view shows it, with real line breaks; null for a report too large to
    // make into one string.
    async allText() {
        if (this.size > kCopyLimit) return null;
        return visible(reportDecoder.decode(await this.blob.arrayBuffer())).replace(/\u240a/g, '\n');
    }
}
