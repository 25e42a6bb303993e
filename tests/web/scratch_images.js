// Images the browser test makes in a scratch folder, which the caller removes: one of 3 GB that
// is a small real image with a sparse overlay (vorn reads only its headers and .text), one whose
// .text is that of bench/large.exe many times over (a report of about 1.4 GB), and the sample
// with bytes of 80-9F in a section's name (windows-1252's € and ™ in the report).
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '../..');

// examples/hello.exe followed by zeros up to 3 GB, which take no room on disk.
function sparseImage(dir) {
    const file = path.join(dir, 'sparse-3g.exe');
    fs.copyFileSync(path.join(root, 'examples/hello.exe'), file);
    childProcess.execFileSync('truncate', ['-s', '3G', file]);
    return file;
}

// bench/large.exe with `copies` of its .text bytes appended and its .text header pointed at
// them (PointerToRawData, SizeOfRawData and VirtualSize). The RVA mapping looks only at the
// starts of the sections, and the imports lie in a section of their own, so the reports
// before the listing stay those of bench/large.exe.
function longReportImage(dir, copies = 30) {
    const image = fs.readFileSync(path.join(root, 'bench/large.exe'));
    const nt = image.readUInt32LE(0x3c);
    const count = image.readUInt16LE(nt + 6);
    const table = nt + 24 + image.readUInt16LE(nt + 20);
    let header = -1;
    for (let i = 0; i < count && header < 0; i++) {
        if (image.toString('latin1', table + 40 * i, table + 40 * i + 8).replace(/\0+$/, '') === '.text') header = table + 40 * i;
    }
    if (header < 0) throw new Error('scratch_images.js: bench/large.exe has no .text');
    const text = image.subarray(image.readUInt32LE(header + 20), image.readUInt32LE(header + 20) + image.readUInt32LE(header + 16));
    const start = Math.ceil(image.length / 512) * 512;
    image.writeUInt32LE(text.length * copies, header + 8);
    image.writeUInt32LE(text.length * copies, header + 16);
    image.writeUInt32LE(start, header + 20);
    const file = path.join(dir, 'long-report.exe');
    const fd = fs.openSync(file, 'w');
    try {
        fs.writeSync(fd, image);
        fs.writeSync(fd, Buffer.alloc(start - image.length));
        for (let i = 0; i < copies; i++) fs.writeSync(fd, text);
    } finally {
        fs.closeSync(fd);
    }
    return file;
}

// examples/hello.exe with "€™" (80 99) in the name of its last section.
function highBytesImage(dir) {
    const image = fs.readFileSync(path.join(root, 'examples/hello.exe'));
    const nt = image.readUInt32LE(0x3c);
    const last = nt + 24 + image.readUInt16LE(nt + 20) + 40 * (image.readUInt16LE(nt + 6) - 1);
    image[last + 1] = 0x80;
    image[last + 2] = 0x99;
    const file = path.join(dir, 'high-bytes.exe');
    fs.writeFileSync(file, image);
    return file;
}

module.exports = {sparseImage, longReportImage, highBytesImage};
