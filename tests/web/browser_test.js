#!/usr/bin/env node
// The page in a real browser: headless Chromium (Debian's package) driven by puppeteer-core.
// The page is opened from file:// and again from a static server on 127.0.0.1 that this test
// starts and stops. Each image is given to the file input; the downloaded report must equal
// the golden file or the Linux binary's output byte for byte, and the status must give the
// Linux exit code. No request may go beyond the page's own file; the large run must show its
// progress (bytes and lines so far), and the view must then scroll to its last line; find
// must land on the right line, and two images given at once must get an entry each. A module
// that cannot be instantiated must end its runs with the reason. At a phone's, a tablet's and
// a desktop's size the page must fit the window, in the light and the dark scheme. In a tab of
// its own, a 3 GB image and a report of 1.4 GB must be the Linux binary's with the renderer far
// below the image's size, Find must find € and ™, a file the browser cannot read must get
// vorn's message, and 50 images in turn must leave the renderer's memory and the object URLs
// where they were.
//
//   node browser_test.js --site build/web/site/vorn.html --vorn build/release/vorn
//                        --out build/web/browser [--screenshot doc/web.png]
//                        [--phone-screenshot doc/web-phone.png]
//
// With --timing N it runs only the sample and the large image, N times each from file://, and
// prints the median times (bench/web_times.sh).
//
// The screenshots (the sample's report with a find match) are saved as OUT/web.png and, at
// the phone's size, OUT/web-phone.png, and copied to the paths given.
//
// The browser is `chromium` on PATH, or the one named by VORN_CHROMIUM.
'use strict';

const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const {sparseImage, longReportImage, highBytesImage} = require('./scratch_images.js');

const trace = (text) => {
    if (process.env.VORN_TEST_TRACE) console.error(`${new Date().toISOString()} ${text}`);
};
const root = path.resolve(__dirname, '../..');
const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['site', 'vorn', 'out']) {
    if (!options[name]) throw new Error(`browser_test.js: --${name} missing`);
}
const site = path.resolve(options.site);
const linuxVorn = path.resolve(options.vorn);
const out = path.resolve(options.out);
fs.rmSync(out, {recursive: true, force: true});
fs.mkdirSync(out, {recursive: true});

// The images: the sample, the large benchmark image, and every file of tests/images/ (its
// sources end the run early with exit code 1).
function images() {
    const list = [path.join(root, 'examples/hello.exe'), path.join(root, 'bench/large.exe')];
    const walk = (dir) => {
        for (const name of fs.readdirSync(dir).sort()) {
            const full = path.join(dir, name);
            if (fs.statSync(full).isDirectory()) walk(full);
            else list.push(full);
        }
    };
    walk(path.join(root, 'tests/images'));
    return list;
}

// The expected bytes and exit code: the golden file where there is one, the Linux binary's
// output in any case (and the two must agree).
function expected(image) {
    const run = childProcess.spawnSync(linuxVorn, [image], {maxBuffer: 1 << 30});
    const result = {stdout: run.stdout, code: run.status};
    if (path.relative(root, image) === 'examples/hello.exe') {
        const golden = fs.readFileSync(path.join(root, 'tests/golden/example_hello.txt'));
        assert.ok(golden.equals(run.stdout), 'the Linux binary differs from the golden file');
        result.stdout = golden;
    }
    return result;
}

function findChromium() {
    if (process.env.VORN_CHROMIUM) return process.env.VORN_CHROMIUM;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir, 'chromium');
        if (fs.existsSync(candidate)) return candidate;
    }
    throw new Error('browser_test.js: no chromium on PATH (set VORN_CHROMIUM)');
}

// A static server for the site folder on 127.0.0.1, logging every request it gets.
function startServer(dir) {
    const log = [];
    const server = http.createServer((request, response) => {
        log.push(`${request.method} ${request.url}`);
        const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname).replace(/^\/+/, '');
        const file = path.join(dir, name);
        if (!name || name.includes('..') || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
        response.end(fs.readFileSync(file));
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => resolve({server, log, port: server.address().port}));
    });
}

function stopServer({server}) {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
}

// The byte-for-byte check of a download: the first differing offset, with the line around it.
function firstDifference(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
    return a.length === b.length ? -1 : n;
}

// Follows the downloads of one CDP session: what began (in order) and how each ended. The
// events are recorded from the start, since a small download completes before a listener
// added after its start could hear of it.
function watchDownloads(session) {
    const watch = {begun: [], ended: new Map(), wake: () => {}};
    session.on('Browser.downloadWillBegin', (event) => {
        watch.begun.push(event);
        watch.wake();
    });
    session.on('Browser.downloadProgress', (event) => {
        if (event.state === 'inProgress') return;
        watch.ended.set(event.guid, event.state);
        watch.wake();
    });
    // Resolves with the value of `test()` once it is not null, or with null after `ms`.
    watch.until = (test, ms) =>
        new Promise((resolve) => {
            const timer = setTimeout(() => {
                watch.wake = () => {};
                resolve(null);
            }, ms);
            watch.wake = () => {
                const value = test();
                if (value === null) return;
                clearTimeout(timer);
                watch.wake = () => {};
                resolve(value);
            };
            watch.wake();
        });
    return watch;
}

// Clicks the download link and returns the saved bytes (or, with `keep`, the saved file, for
// the caller to remove) and the name the browser suggested.
// Chromium drops one download in every eleven or so that a page starts in quick succession
// (its guard against pages that download on their own), so a click that starts none is
// repeated.
async function downloadReport(watch, page, dir, keep = false) {
    let start = null;
    for (let attempt = 0; attempt < 4 && !start; attempt++) {
        const seen = watch.begun.length;
        await page.click('#download');
        start = await watch.until(() => (watch.begun.length > seen ? watch.begun[seen] : null), 3000);
        trace(`download attempt ${attempt}: ${start ? start.guid : 'none'}`);
    }
    if (!start) throw new Error('the download link starts no download');
    const state = await watch.until(() => watch.ended.get(start.guid) || null, 300000);
    if (state !== 'completed') throw new Error(`the download ends ${state || 'never'}`);
    const file = path.join(dir, start.guid);
    if (keep) return {file, name: start.suggestedFilename};
    const bytes = fs.readFileSync(file);
    fs.rmSync(file);
    return {bytes, name: start.suggestedFilename};
}

async function lastVisibleLine(page) {
    return page.evaluate(async () => {
        const view = document.getElementById('view');
        view.scrollTop = view.scrollHeight;
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        // The lines in sight are read from the report's Blob.
        while (view.dataset.loading) await new Promise((resolve) => setTimeout(resolve, 10));
        const rows = [...document.querySelectorAll('#lines .line')].filter((row) => !row.hidden);
        const last = rows[rows.length - 1];
        const box = last.getBoundingClientRect();
        const frame = view.getBoundingClientRect();
        // In the view, and the view in the window.
        const inWindow = (r) => r.top >= -1 && r.bottom <= innerHeight + 1 && r.left >= -1 && r.left < innerWidth;
        return {
            text: last.textContent,
            line: Number(last.dataset.line),
            inSight: box.top >= frame.top - 1 && box.bottom <= frame.bottom + 1 && inWindow(box),
        };
    });
}

// Find's answer, once its search through the report and the drawing of the lines have ended.
async function searched(page) {
    await page.waitForFunction(() => !document.getElementById('found').dataset.busy &&
                                     !document.getElementById('view').dataset.loading,
                               {timeout: 120000, polling: 10});
    return page.$eval('#found', (f) => f.textContent);
}

// The text the view shows for a line of bytes: windows-1252, control bytes as their pictures.
function shown(bytes) {
    const text = new TextDecoder('windows-1252').decode(bytes);
    return text.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, (c) =>
        String.fromCharCode(c === '\x7f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));
}

function lines(bytes) {
    const list = [];
    let start = 0;
    for (let i = bytes.indexOf(10); i !== -1; i = bytes.indexOf(10, i + 1)) {
        list.push(bytes.subarray(start, i));
        start = i + 1;
    }
    if (start < bytes.length) list.push(bytes.subarray(start));
    return list;
}

// Two images given at once get an entry each, run one after the other; the first is shown,
// and choosing the second's entry shows its status.
async function checkSeveral(page, input, lastId, label) {
    const pair = [path.join(root, 'examples/hello.exe'), path.join(root, 'tests/images/console.c')];
    await input.uploadFile(...pair);
    await page.waitForFunction(
        (count) => {
            const details = [...document.querySelectorAll('#entries .detail')].map((d) => d.textContent);
            return details.length === count && details.slice(-2).every((d) => d.startsWith('exit code'));
        },
        {timeout: 60000, polling: 20},
        lastId + 2);
    const first = await page.$eval('#status', (s) => ({...s.dataset, text: s.textContent}));
    const buttons = await page.$$('#entries button');
    await buttons[buttons.length - 1].click();
    const second = await page.$eval('#status', (s) => ({...s.dataset, text: s.textContent}));
    const ok = first.entry === String(lastId + 1) && first.code === '0' && second.entry === String(lastId + 2) &&
               second.code === '1' && second.text.endsWith('last message: Unkown DOS Stub!');
    console.log(`${ok ? 'ok' : 'FAILED'}  ${label}  two images at once: "${first.text}" then "${second.text}"`);
    return ok ? 0 : 1;
}

// Opens `url` in a new tab of `viewport` (puppeteer's: width, height, hasTouch, isMobile), in
// the browser's default context or in `context`, recording what must not happen (console
// errors, page errors, CSP violations) and the requests made. close() ends the tab and returns
// those problems.
async function openPage(browser, url, viewport, requestsSeen, context = browser.defaultBrowserContext()) {
    const page = await context.newPage();
    await page.setViewport(viewport);
    const problems = [];
    page.on('request', (request) => requestsSeen.push(request.url()));
    page.on('console', (message) => {
        if (message.type() === 'error' || message.type() === 'warn') problems.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('workercreated', (worker) => {
        worker.on('console', (message) => {
            if (message.type() === 'error') problems.push(`worker console: ${message.text()}`);
        });
    });
    await page.evaluateOnNewDocument(() => {
        // Every text the status line shows, to see the progress of a long run.
        window.statusTexts = [];
        document.addEventListener('DOMContentLoaded', () => {
            const status = document.getElementById('status');
            new MutationObserver(() => window.statusTexts.push(status.textContent))
                .observe(status, {childList: true, characterData: true, subtree: true});
        });
        // The object URLs the page holds: made and not yet revoked.
        window.liveUrls = new Set();
        const make = URL.createObjectURL;
        const revoke = URL.revokeObjectURL;
        URL.createObjectURL = (object) => {
            const made = make.call(URL, object);
            window.liveUrls.add(made);
            return made;
        };
        URL.revokeObjectURL = (made) => {
            window.liveUrls.delete(made);
            revoke.call(URL, made);
        };
        window.cspViolations = [];
        document.addEventListener('securitypolicyviolation', (event) =>
            window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
    });

    const downloads = fs.mkdtempSync(path.join(out, 'downloads-'));
    const session = await browser.target().createCDPSession();
    const watch = watchDownloads(session);
    await session.send('Browser.setDownloadBehavior', {behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true,
                                                       ...(context.id ? {browserContextId: context.id} : {})});
    const tab = {page, watch, downloads};
    // Loads the page; scripts of a test's own (evaluateOnNewDocument) are added before.
    tab.open = async () => {
        await page.goto(url, {waitUntil: 'load'});
        tab.input = await page.$('#file');
    };
    tab.close = async () => {
        const violations = await page.evaluate(() => window.cspViolations);
        await session.detach();
        await page.close();
        return [...problems, ...violations.map((violation) => `CSP violation: ${violation}`)];
    };
    return tab;
}

// Gives `image` to the file input of `tab` and waits for its run (the `id`th) to end; returns
// the status's text and data.
async function runImage(tab, image, id) {
    await tab.input.uploadFile(image);
    await tab.page.waitForFunction(
        (want) => {
            const s = document.getElementById('status');
            return s.dataset.entry === String(want) && ['done', 'failed', 'stopped'].includes(s.dataset.state);
        },
        {timeout: 300000, polling: 20},
        id);
    return tab.page.$eval('#status', (s) => ({text: s.textContent, ...s.dataset}));
}

// A module that compiles but cannot be instantiated (it imports a function that vorn's glue
// does not give), standing in for an instantiation that fails, as one would for lack of
// memory. The page's worker gets it in place of vorn's: both images must end in a failed run
// whose status gives the browser's reason, not wait for ever.
async function checkFailedInstantiation(browser, url, requestsSeen) {
    const tab = await openPage(browser, url, {width: 1280, height: 800}, requestsSeen);
    await tab.page.evaluateOnNewDocument(() => {
        const post = Worker.prototype.postMessage;
        Worker.prototype.postMessage = function (message, transfer) {
            if (message && message.type === 'init') {
                // (module (import "nope" "f" (func)))
                const wasm = Uint8Array.from([0, 97, 115, 109, 1, 0, 0, 0, 1, 4, 1, 96, 0, 0,
                                              2, 10, 1, 4, 110, 111, 112, 101, 1, 102, 0, 0]);
                return post.call(this, {type: 'init', wasm});
            }
            return post.call(this, message, transfer);
        };
    });
    await tab.open();
    await tab.input.uploadFile(path.join(root, 'examples/hello.exe'), path.join(root, 'tests/images/console.c'));
    const ended = await tab.page.waitForFunction(
        () => {
            const details = [...document.querySelectorAll('#entries .detail')].map((d) => d.textContent);
            return details.length === 2 && details.every((d) => d === 'failed') ? details : null;
        },
        {timeout: 30000, polling: 50}).then(() => true, () => false);
    const status = await tab.page.$eval('#status', (s) => ({text: s.textContent, failed: s.classList.contains('failed'), ...s.dataset}));
    const ok = ended && status.entry === '1' && status.state === 'failed' && status.failed &&
               status.text.startsWith('hello.exe: the run failed: ') && status.text.includes('nope');
    console.log(`${ok ? 'ok' : 'FAILED'}  file://  a failed instantiation ends both runs: "${status.text}"`);
    // The page itself reports the failure; the console and CSP must stay clean all the same.
    const problems = await tab.close();
    for (const problem of problems) console.log(`FAILED  file://  ${problem}`);
    return (ok ? 0 : 1) + problems.length;
}

// The sizes the page must work at: a phone (touch), a tablet, a desktop.
const kSizes = [
    {label: 'phone 390x844 touch', viewport: {width: 390, height: 844, hasTouch: true, isMobile: true}},
    {label: 'tablet 768x1024', viewport: {width: 768, height: 1024}},
    {label: 'desktop 1280x800', viewport: {width: 1280, height: 800}},
];
const kNarrow = 700;  // px: below it the images stack above the report
const kTouchTarget = 44;  // px, the platforms' guideline

// The layout in the current colour scheme: widths, the controls too small to touch, and the
// text whose contrast with what it stands on is below 4.5:1.
function measureLayout(page) {
    return page.evaluate((target) => {
        // [r, g, b, alpha] of "rgb(...)", "rgba(...)" or "color(srgb r g b / a)" (color-mix's).
        const rgba = (color) => {
            const n = (color.match(/[\d.]+/g) || []).map(Number);
            const scale = color.startsWith('color(') ? 255 : 1;
            return [n[0] * scale, n[1] * scale, n[2] * scale, n.length > 3 ? n[3] : 1];
        };
        const luminance = ([r, g, b]) => {
            const linear = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
            return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
        };
        // What the element's text stands on: its backgrounds and its ancestors', blended.
        const background = (element) => {
            const layers = [];
            for (let e = element; e && (layers.length === 0 || layers[layers.length - 1][3] < 1); e = e.parentElement) {
                const color = rgba(getComputedStyle(e).backgroundColor);
                if (color[3] > 0) layers.push(color);
            }
            return layers.reverse().reduce((under, [r, g, b, a]) =>
                [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)], [255, 255, 255]);
        };
        const contrast = (element) => {
            const [a, b] = [luminance(rgba(getComputedStyle(element).color)), luminance(background(element))];
            return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        };
        const shownBox = (e) => {
            const box = e.getBoundingClientRect();
            return box.width > 0 && box.height > 0 ? box : null;
        };
        const controls = [...document.querySelectorAll('button, a.button, input')].filter(shownBox);
        const texts = [...document.querySelectorAll('h1, .promise, .drop label, .entries button, .detail, #status, ' +
                                                    '.tools label, .button, button, .found, #lines .line, mark')]
            .filter((e) => shownBox(e) && e.textContent.trim() && !e.closest(':disabled, [aria-disabled="true"]'));
        const name = (e) => (e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${e.classList[0] || ''}`);
        return {
            documentWidth: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
            windowWidth: document.documentElement.clientWidth,
            viewWidth: document.getElementById('view').getBoundingClientRect().width,
            viewHeight: document.getElementById('view').getBoundingClientRect().height,
            small: controls.filter((e) => {
                const box = shownBox(e);
                return box.width < target - 0.5 || box.height < target - 0.5;
            }).map((e) => `${name(e)} ${Math.round(shownBox(e).width)}x${Math.round(shownBox(e).height)}`),
            faint: texts.filter((e) => contrast(e) < 4.5).map((e) => `${name(e)} ${contrast(e).toFixed(1)}:1`),
            background: getComputedStyle(document.body).backgroundColor,
        };
    }, kTouchTarget);
}

// At each size: the document no wider than the window (through the viewport meta tag on the
// phone), the report view nearly the window's width below 700 px, touch targets of 44 px on
// the phone, readable text in both colour schemes, the last line of the large report in
// sight, Find landing on its line, and the download the exact bytes. On the phone the images
// fold away to give the report the height. Saves the phone's page as OUT/web-phone.png.
async function checkSizes(browser, url, cases, requestsSeen) {
    const large = cases.find((c) => c.large);
    const sample = cases.find((c) => c.find);
    let failures = 0;
    const verdict = (ok, label, text) => {
        console.log(`${ok ? 'ok' : 'FAILED'}  ${label}  ${text}`);
        if (!ok) failures += 1;
    };
    for (const {label, viewport} of kSizes) {
        const tab = await openPage(browser, url, viewport, requestsSeen);
        const {page} = tab;
        await tab.open();
        const narrow = viewport.width < kNarrow;
        await runImage(tab, large.image, 1);
        const last = await lastVisibleLine(page);
        const want = lines(large.stdout);
        verdict(last.line === want.length && last.inSight, label, `the view scrolls to line ${last.line} of ${want.length}`);

        const state = await runImage(tab, sample.image, 2);
        await page.$eval('#find', (field, text) => {
            field.value = text;
        }, sample.find);
        if (viewport.hasTouch) await page.tap('#find-next');
        else await page.click('#find-next');
        const foundText = await searched(page);
        const line = lines(sample.stdout).findIndex((l) => shown(l).toLowerCase().includes(sample.find.toLowerCase())) + 1;
        const hit = await page.evaluate(() => {
            const row = document.querySelector('#lines .line.hit');
            if (!row) return null;
            const box = row.getBoundingClientRect();
            const frame = document.getElementById('view').getBoundingClientRect();
            return {line: Number(row.dataset.line), inSight: box.top >= frame.top && box.bottom <= frame.bottom && box.bottom <= innerHeight};
        });
        verdict(foundText.startsWith(`line ${line.toLocaleString('en-US')} of`) && hit && hit.line === line && hit.inSight,
                label, `find "${sample.find}": ${foundText}, the marked line ${hit ? `${hit.line}${hit.inSight ? ' in sight' : ' out of sight'}` : 'missing'}`);
        const download = await downloadReport(tab.watch, page, tab.downloads);
        verdict(state.code === '0' && firstDifference(download.bytes, sample.stdout) === -1, label,
                `the download of ${path.basename(sample.image)} is ${download.bytes.equals(sample.stdout) ? 'identical' : 'DIFFERENT'}`);
        if (narrow) await page.screenshot({path: path.join(out, 'web-phone.png')});

        for (const scheme of ['light', 'dark']) {
            await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: scheme}]);
            const m = await measureLayout(page);
            const okWidth = m.documentWidth <= viewport.width && m.windowWidth === viewport.width;
            const okView = !narrow || m.viewWidth >= 0.9 * viewport.width;
            const okTouch = !viewport.hasTouch || m.small.length === 0;
            verdict(okWidth && okView && okTouch && m.faint.length === 0, label,
                    `${scheme} (${m.background}): document ${m.documentWidth} px in a window of ${m.windowWidth}, ` +
                    `report view ${Math.round(m.viewWidth)} x ${Math.round(m.viewHeight)} px ` +
                    `(${Math.round((100 * m.viewWidth) / viewport.width)}% of the width)` +
                    (okTouch ? '' : `; under ${kTouchTarget} px: ${m.small.join(', ')}`) +
                    (m.faint.length ? `; faint: ${m.faint.join(', ')}` : ''));
        }
        if (narrow) {
            const before = await measureLayout(page);
            await page.tap('#fold');
            const after = await measureLayout(page);
            const folded = await page.$eval('#fold', (b) => `${b.textContent}, expanded ${b.getAttribute('aria-expanded')}`);
            const last2 = await lastVisibleLine(page);
            const okLast = last2.line === lines(sample.stdout).length && last2.inSight;
            verdict(after.viewHeight > before.viewHeight && after.small.length === 0 && okLast, label,
                    `folded ("${folded}"): the report view ${Math.round(before.viewHeight)} -> ${Math.round(after.viewHeight)} px high`);
        }
        await page.emulateMediaFeatures([]);
        const problems = await tab.close();
        for (const problem of problems) verdict(false, label, problem);
    }
    return failures;
}

async function checkPage(browser, url, label, cases, requestsSeen) {
    const tab = await openPage(browser, url, {width: 1280, height: 800}, requestsSeen);
    await tab.open();
    const {page, watch, downloads, input} = tab;
    const timings = [];
    let id = 0;
    let failures = 0;
    for (const testCase of cases) {
        id += 1;
        const name = path.basename(testCase.image);
        const started = Date.now();
        trace(`upload ${name}`);
        const state = await runImage(tab, testCase.image, id);
        const wall = Date.now() - started;
        trace('run done');
        const download = await downloadReport(watch, page, downloads);
        const diff = firstDifference(download.bytes, testCase.stdout);
        const okCode = state.state === 'done' && state.code === String(testCase.code) &&
                       state.text.includes(`exit code ${testCase.code}`);
        // The link names the file; Chromium itself drops the leading dots of a name it saves.
        const linkName = await page.$eval('#download', (a) => a.getAttribute('download'));
        const okName = linkName === `${name}.txt` && download.name === linkName.replace(/^\.+/, '');
        const ok = diff === -1 && okCode && okName;
        if (!ok) failures += 1;
        timings.push({name, wall, page: Number(state.ms) / 1000});
        console.log(`${ok ? 'identical' : 'DIFFERENT'}  ${label}  exit ${state.code}  ${String(download.bytes.length).padStart(9)} bytes  ` +
                    `${(wall / 1000).toFixed(2)} s  ${path.relative(root, testCase.image)}`);
        if (!ok) {
            console.log(`  status: ${state.text}`);
            if (!okName) console.log(`  download named ${linkName}, saved as ${download.name}`);
            if (diff !== -1) console.log(`  first difference at byte ${diff} (got ${download.bytes.length}, want ${testCase.stdout.length})`);
        }

        if (testCase.large) {
            const texts = await page.evaluate(() => window.statusTexts.splice(0));
            const progress = texts.filter((t) => t.startsWith('large.exe: running,') && t.endsWith('lines of output so far'));
            const counts = progress.map((t) => Number(t.match(/running, ([0-9,]+) bytes/)[1].replace(/,/g, '')));
            const okProgress = counts.length > 0 && counts[counts.length - 1] > 0 && counts.every((n, i) => i === 0 || n >= counts[i - 1]);
            console.log(`${okProgress ? 'ok' : 'FAILED'}  ${label}  progress of the large run: ${progress.slice(-1)[0] || 'none shown'}`);
            if (!okProgress) failures += 1;
            const last = await lastVisibleLine(page);
            const want = lines(testCase.stdout);
            const okLast = last.line === want.length && last.text === shown(want[want.length - 1]) && last.inSight;
            console.log(`${okLast ? 'ok' : 'FAILED'}  ${label}  the view scrolls to line ${last.line} of ${want.length}`);
            if (!okLast) failures += 1;
        }
        if (testCase.find) {
            await page.$eval('#find', (field, text) => {
                field.value = text;
            }, testCase.find);
            await page.focus('#find');
            await page.keyboard.press('Enter');
            const foundText = await searched(page);
            const want = lines(testCase.stdout).findIndex((line) => shown(line).toLowerCase().includes(testCase.find.toLowerCase())) + 1;
            const okFind = foundText.startsWith(`line ${want.toLocaleString('en-US')} of`);
            console.log(`${okFind ? 'ok' : 'FAILED'}  ${label}  find "${testCase.find}": ${foundText}`);
            if (!okFind) failures += 1;
            if (label === 'file://') await page.screenshot({path: path.join(out, 'web.png')});
        }
    }
    if (!options.timing) failures += await checkSeveral(page, input, id, label);
    const problems = await tab.close();
    for (const problem of problems) console.log(`FAILED  ${label}  ${problem}`);
    return {failures: failures + problems.length, timings};
}

// The Chromium processes under the browser that render pages (Linux's /proc).
function rendererPids(browser) {
    const children = new Map();
    for (const name of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        try {
            const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
            const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (!children.has(parent)) children.set(parent, []);
            children.get(parent).push(Number(name));
        } catch (e) {
            // gone meanwhile
        }
    }
    const found = [];
    const walk = (pid) => {
        for (const child of children.get(pid) || []) {
            try {
                if (fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('--type=renderer')) found.push(child);
            } catch (e) {
                // gone meanwhile
            }
            walk(child);
        }
    };
    walk(browser.process().pid);
    return found;
}

// A field of /proc/PID/status in MB (VmRSS, VmHWM: the peak of VmRSS), 0 for a process gone.
function memoryMb(pid, field) {
    try {
        return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]) / 1024;
    } catch (e) {
        return 0;
    }
}

// Whether two files hold the same bytes, read a piece at a time.
function sameFiles(a, b) {
    if (fs.statSync(a).size !== fs.statSync(b).size) return false;
    const [fa, fb] = [fs.openSync(a, 'r'), fs.openSync(b, 'r')];
    const [ba, bb] = [Buffer.alloc(16 << 20), Buffer.alloc(16 << 20)];
    try {
        for (;;) {
            const n = fs.readSync(fa, ba, 0, ba.length, null);
            if (n !== fs.readSync(fb, bb, 0, bb.length, null) || !ba.subarray(0, n).equals(bb.subarray(0, n))) return false;
            if (n === 0) return true;
        }
    } finally {
        fs.closeSync(fa);
        fs.closeSync(fb);
    }
}

// The image read in place and the report kept out of the page's memory, in a context of its
// own, whose tab gets a renderer process of its own: a 3 GB image (a sparse overlay), whose
// download must be the Linux binary's and the renderer's peak far below the file's size; a
// report of 1.4 GB, identical too, timed against the Linux binary; Find for € and ™ (bytes 80
// and 99); and 50 images dropped in turn, over which the renderer's memory must not grow and
// the object URLs held come back to the one of the download link.
async function checkInPlace(browser, url, requestsSeen) {
    const scratch = fs.mkdtempSync(path.join(out, 'images-'));
    const context = await browser.createBrowserContext();
    let failures = 0;
    const verdict = (ok, text) => {
        console.log(`${ok ? 'ok' : 'FAILED'}  file://  ${text}`);
        if (!ok) failures += 1;
    };
    try {
        const sparse = sparseImage(scratch);
        const long = longReportImage(scratch);
        const high = highBytesImage(scratch);
        const others = new Set(rendererPids(browser));
        const tab = await openPage(browser, url, {width: 1280, height: 800}, requestsSeen, context);
        await tab.open();
        const mine = rendererPids(browser).filter((pid) => !others.has(pid));
        const peak = () => Math.max(...mine.map((pid) => memoryMb(pid, 'VmHWM')));
        const rss = async () => {
            const session = await tab.page.createCDPSession();
            await session.send('HeapProfiler.collectGarbage');
            await session.detach();
            return mine.reduce((sum, pid) => sum + memoryMb(pid, 'VmRSS'), 0);
        };
        let id = 0;

        const want = expected(sparse);
        let state = await runImage(tab, sparse, ++id);
        let download = await downloadReport(tab.watch, tab.page, tab.downloads);
        const sparseMb = fs.statSync(sparse).size / (1 << 20);
        verdict(state.code === String(want.code) && download.bytes.equals(want.stdout) && peak() < sparseMb / 4,
                `a ${(sparseMb / 1024).toFixed(0)} GB image (sparse overlay): the download is ` +
                `${download.bytes.equals(want.stdout) ? 'identical' : 'DIFFERENT'}, exit ${state.code}, ` +
                `${(state.ms / 1000).toFixed(2)} s; the renderer's peak ${peak().toFixed(0)} MB`);

        const native = path.join(scratch, 'long-report.txt');
        const fd = fs.openSync(native, 'w');
        const nativeStarted = process.hrtime.bigint();
        const run = childProcess.spawnSync(linuxVorn, [long], {stdio: ['ignore', fd, 'inherit']});
        const nativeS = Number(process.hrtime.bigint() - nativeStarted) / 1e9;
        fs.closeSync(fd);
        state = await runImage(tab, long, ++id);
        const last = await lastVisibleLine(tab.page);
        download = await downloadReport(tab.watch, tab.page, tab.downloads, true);
        const same = sameFiles(download.file, native);
        fs.rmSync(download.file);
        const size = fs.statSync(native).size;
        const tail = Buffer.alloc(Math.min(size, 4096));
        const nfd = fs.openSync(native, 'r');
        fs.readSync(nfd, tail, 0, tail.length, size - tail.length);
        fs.closeSync(nfd);
        const lastLine = lines(tail).pop();
        const count = Number(state.text.match(/([0-9,]+) lines/)[1].replace(/,/g, ''));
        verdict(same && state.code === String(run.status) && last.line === count && last.text === shown(lastLine),
                `a report of ${(size / 1e9).toFixed(2)} GB: the download is ${same ? 'identical' : 'DIFFERENT'}, ` +
                `exit ${state.code}, the view scrolls to line ${last.line} of ${count}; ` +
                `${(state.ms / 1000).toFixed(2)} s in the page against ${nativeS.toFixed(2)} s native (to a file); ` +
                `the renderer's peak ${peak().toFixed(0)} MB`);
        fs.rmSync(native);

        state = await runImage(tab, high, ++id);
        const highWant = expected(high);
        await tab.page.$eval('#find', (field) => {
            field.value = '€™';
        });
        await tab.page.focus('#find');
        await tab.page.keyboard.press('Enter');
        const foundText = await searched(tab.page);
        // By the bytes: node's TextDecoder takes windows-1252 for latin1.
        const line = lines(highWant.stdout).findIndex((l) => l.includes(Buffer.from([0x80, 0x99]))) + 1;
        const marked = await tab.page.$eval('#lines .line.hit mark', (m) => m.textContent).catch(() => null);
        verdict(line > 0 && foundText.startsWith(`line ${line.toLocaleString('en-US')} of`) && marked === '€™',
                `find "€™" (bytes 80 99): ${foundText}, marked "${marked}"`);

        // A file gone by the time its run comes (it waits for bench/large.exe's) is one the
        // browser cannot read: vorn's own word for an image it cannot open, and its exit code.
        const sample = path.join(root, 'examples/hello.exe');
        const gone = path.join(scratch, 'gone.exe');
        fs.copyFileSync(sample, gone);
        await tab.input.uploadFile(path.join(root, 'bench/large.exe'), gone);
        fs.rmSync(gone);
        id += 2;
        await tab.page.waitForFunction((count) => {
            const details = [...document.querySelectorAll('#entries .detail')].map((d) => d.textContent);
            return details.length === count && details[count - 1].startsWith('exit code');
        }, {timeout: 60000, polling: 20}, id);
        const buttons = await tab.page.$$('#entries button');
        await buttons[buttons.length - 1].click();
        const goneStatus = await tab.page.$eval('#status', (s) => ({text: s.textContent, ...s.dataset}));
        verdict(goneStatus.code === '1' && goneStatus.text.includes('last message: Can not open pe file!') &&
                !/permission/i.test(goneStatus.text),
                `a file the browser cannot read: "${goneStatus.text}"`);

        const kRuns = 50;
        let early = 0;
        for (let i = 1; i <= kRuns; i++) {
            await runImage(tab, sample, ++id);
            if (i === 10) early = await rss();
        }
        const late = await rss();
        const held = await tab.page.evaluate(() => window.liveUrls.size);
        verdict(late - early < 32 && held === 1,
                `${kRuns} images in turn: the renderer ${early.toFixed(0)} MB after 10, ${late.toFixed(0)} MB after ${kRuns}; ` +
                `object URLs held ${held}`);
        const problems = await tab.close();
        for (const problem of problems) verdict(false, problem);
    } finally {
        await context.close();
        fs.rmSync(scratch, {recursive: true, force: true});
    }
    return failures;
}

function printMedians(timings) {
    const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
    for (const name of ['hello.exe', 'large.exe']) {
        const runs = timings.filter((t) => t.name === name);
        const page = median(runs.map((t) => Number(t.page)));
        const wall = median(runs.map((t) => t.wall / 1000));
        console.log(`median of ${runs.length}  ${name}: ${page.toFixed(3)} s in the page, ${wall.toFixed(3)} s from the file input`);
    }
}

async function main() {
    let cases = images().map((image) => ({image, ...expected(image)}));
    const repeat = Number(options.timing || 0);
    if (repeat) {
        const timed = cases.slice(0, 2);  // the sample and the large image
        cases = [];
        for (let i = 0; i < repeat; i++) cases.push(...timed);
    }
    for (const testCase of cases) {
        const name = path.relative(root, testCase.image);
        testCase.large = name === 'bench/large.exe';
        if (name === 'examples/hello.exe') testCase.find = 'GetProcAddress';
    }
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-chromium-'));
    const args = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');  // Chromium refuses root otherwise
    const browser = await puppeteer.launch({executablePath: findChromium(), headless: true, args, ignoreDefaultArgs: ['--enable-automation'], protocolTimeout: 120000});
    let failures = 0;
    const report = [];
    const server = await startServer(path.dirname(site));
    try {
        const fileUrl = `file://${site}`;
        const fileRequests = [];
        const fromFile = await checkPage(browser, fileUrl, 'file://', cases, fileRequests);
        failures += fromFile.failures;
        report.push(['file://', fromFile.timings]);
        if (!repeat) {
            failures += await checkFailedInstantiation(browser, fileUrl, fileRequests);
            failures += await checkSizes(browser, fileUrl, cases, fileRequests);
            failures += await checkInPlace(browser, fileUrl, fileRequests);
        }
        const beyond = fileRequests.filter((u) => u !== fileUrl && !/^(blob|data):/.test(u));
        console.log(`${beyond.length ? 'FAILED' : 'ok'}  file://  requests beyond the page: ${beyond.length ? beyond.join(', ') : 'none'}`);
        failures += beyond.length;

        if (repeat) {
            printMedians(fromFile.timings);
        } else {
            const httpUrl = `http://127.0.0.1:${server.port}/${path.basename(site)}`;
            const httpRequests = [];
            const fromServer = await checkPage(browser, httpUrl, 'http', cases, httpRequests);
            failures += fromServer.failures;
            report.push(['http', fromServer.timings]);
            const beyondHttp = httpRequests.filter((u) => u !== httpUrl && !/^(blob|data):/.test(u));
            const served = server.log.filter((line) => line !== `GET /${path.basename(site)}`);
            console.log(`${beyondHttp.length || served.length ? 'FAILED' : 'ok'}  http  requests beyond the page: ` +
                        `${[...beyondHttp, ...served].join(', ') || 'none'} (the server saw ${server.log.length})`);
            failures += beyondHttp.length + served.length;
        }
    } finally {
        await browser.close();
        await stopServer(server);
        fs.rmSync(profile, {recursive: true, force: true});
    }
    for (const [label, timings] of repeat ? [] : report) {
        for (const t of timings.filter((x) => ['hello.exe', 'large.exe'].includes(x.name))) {
            console.log(`time  ${label}  ${t.name}: ${t.page.toFixed(2)} s in the page (file read to report shown), ${(t.wall / 1000).toFixed(2)} s from the file input`);
        }
    }
    if (options.screenshot) fs.copyFileSync(path.join(out, 'web.png'), path.resolve(options.screenshot));
    if (options['phone-screenshot']) fs.copyFileSync(path.join(out, 'web-phone.png'), path.resolve(options['phone-screenshot']));
    console.log(`compared ${cases.length * (repeat ? 1 : 2)} downloads; ${failures ? `${failures} FAILED` : 'all identical'}`);
    process.exitCode = failures ? 1 : 0;
}

main().catch((e) => {
    console.error(e);
    process.exitCode = 1;
});
