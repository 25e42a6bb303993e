#!/usr/bin/env node
// Makes the page one self-contained file: index.html with the style sheet, the page's scripts
// joined into one, the worker's source (module glue, run.js, worker.js) and the wasm bytes
// (base64) inlined, and a Content-Security-Policy that allows exactly these inline parts and
// nothing from a network. One file opens from disk (file://), where the browser would refuse a
// worker or a wasm file loaded from beside it.
//
//   node assemble.js --version V --page A.js,B.js,... --module vorn.js --wasm vorn.wasm
//                    --out site/vorn.html
//
// The page's scripts (paths from this folder) run in the order given, in one strict scope of
// their own, each using the names of those before it.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const options = {};
for (let i = 2; i < process.argv.length; i += 2) {
    options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
for (const name of ['version', 'page', 'module', 'wasm', 'out']) {
    if (!options[name]) throw new Error(`assemble.js: --${name} missing`);
}

const here = __dirname;
const read = (name) => fs.readFileSync(path.join(here, name), 'utf8');
const sha256 = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;

// The worker's source and the wasm sit in data blocks (<script> elements of a type the browser
// does not run). Inside one, only "</script" and "<!--" could end or confuse the block.
function dataBlock(id, type, text) {
    if (/<\/script|<!--/i.test(text)) throw new Error(`assemble.js: ${id} holds "</script" or "<!--"`);
    return `<script id="${id}" type="${type}">${text}</script>`;
}

const worker = [fs.readFileSync(options.module, 'utf8'), read('run.js'), read('worker.js')].join('\n;\n');
const wasm = fs.readFileSync(options.wasm).toString('base64');
const style = read('style.css');
const pageScripts = options.page.split(',');
const script = `'use strict';\n(() => {\n${pageScripts.map(read).join('\n')}})();\n`;
if (/<\/script|<!--/i.test(script) || /<\/style/i.test(style)) {
    throw new Error(`assemble.js: ${pageScripts.join(', ')} or style.css holds text that would end its element`);
}

// Every inline script and style is allowed by its hash; the worker comes from a blob: URL made
// of the data block and inherits this policy, which lets it compile wasm and nothing more.
const csp = [
    "default-src 'none'",
    `script-src ${sha256(script)} 'wasm-unsafe-eval'`,
    `style-src ${sha256(style)}`,
    'worker-src blob:',
    'img-src data:',
    "base-uri 'none'",
    "form-action 'none'",
].join('; ');

const parts = {
    CSP: csp,
    VERSION: options.version,
    STYLE: style,
    SCRIPT: script,
    WORKER: dataBlock('vorn-worker', 'text/plain', worker),
    WASM: dataBlock('vorn-wasm', 'application/octet-stream', wasm),
};
const page = read('index.html').replace(/\{\{([A-Z]+)\}\}/g, (whole, name) => {
    if (!(name in parts)) throw new Error(`assemble.js: no part ${name}`);
    return parts[name];
});
fs.mkdirSync(path.dirname(options.out), {recursive: true});
fs.writeFileSync(options.out, page);
