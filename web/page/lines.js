// The report as lines: where each line of standard output starts, and the text a line shows.
// The bytes are windows-1252, one character per byte, so byte offsets stay character offsets.

const reportDecoder = new TextDecoder('windows-1252');
const number = new Intl.NumberFormat('en-US');

// Control bytes other than the tab drawn as their Unicode pictures (NUL as the symbol for NUL).
const visible = (text) =>
    text.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, (c) =>
        String.fromCharCode(c === '\x7f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));

class ReportLines {
    // Line i spans starts[i] up to the next line's start (less its LF) or the end of the bytes;
    // a last line without its LF counts as a line.
    constructor(bytes) {
        this.bytes = bytes;
        let lf = 0;
        for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) lf++;
        const open = bytes.length > 0 && bytes[bytes.length - 1] !== 10;
        this.count = lf + (open ? 1 : 0);
        this.starts = new Uint32Array(this.count + 1);
        let n = 1;
        for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) this.starts[n++] = i + 1;
        this.starts[this.count] = bytes.length + (open ? 1 : 0);
    }

    text(index) {
        return visible(reportDecoder.decode(this.bytes.subarray(this.starts[index], this.starts[index + 1] - 1)));
    }

    // The line that holds byte `offset`.
    lineOf(offset) {
        let low = 0;
        let high = this.count - 1;
        while (low < high) {
            const mid = (low + high + 1) >> 1;
            if (this.starts[mid] <= offset) low = mid;
            else high = mid - 1;
        }
        return low;
    }

    // All of it as the view shows it, with real line breaks.
    allText() {
        return visible(reportDecoder.decode(this.bytes)).replace(/\u240a/g, '\n');
    }
}
