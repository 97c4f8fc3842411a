// Drives the upload page in a headless Chromium, as a person would, against
// the device's web stack: the check before sending agrees with the device,
// a refused file never leaves the page, the progress bar follows a large
// upload through a slow connection, the stored picture is shown, a form of
// another site is refused, and the page works from the keyboard and
// without JavaScript.
//
//   node upload_page_test.js URL PICTURE_DIR ARTEFACT_DIR QORNCTL OTHER_SITE_URL
//
// Runs inside the sandbox that serves URL, so /var/www/images and the
// device's shared records are the ones the page's uploads change.
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [url, pictureDir, artefactDir, qornctl, otherSite] = process.argv.slice(2);
if (!otherSite) {
  console.error('usage: node upload_page_test.js URL PICTURE_DIR ARTEFACT_DIR QORNCTL OTHER_SITE_URL');
  process.exit(2);
}

const STORED = {
  JPEG: '/var/www/images/CustomImage.jpg',
  BMP: '/var/www/images/CustomImage.bmp',
};
const UPLOAD = new URL('/cgi/loadpicture.cgi', url).href;

let failures = 0;
function check(ok, what, detail) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what + (ok || detail === undefined ? '' : ': ' + detail));
  if (!ok) failures += 1;
}

function readOrNull(file) {
  try {
    return fs.readFileSync(file);
  } catch (error) {
    return null;
  }
}

function removeStored() {
  for (const file of Object.values(STORED)) fs.rmSync(file, { force: true });
}

let shots = 0;
async function screenshot(page, name) {
  shots += 1;
  await page.screenshot({ path: path.join(artefactDir, `${String(shots).padStart(2, '0')}-${name}.png`), fullPage: true });
}

// Every picture fixture, what the page must say of it before sending and
// the reason it gives. The device's own reply to the same body must agree.
const table = [
  { file: 'full_hd.jpg', accept: true, type: 'JPEG' },
  { file: 'full_hd.bmp', accept: true, type: 'BMP' },
  { file: 'no_image_start.jpg', accept: true, type: 'JPEG' },
  { file: 'jpeg_named.bmp', accept: true, type: 'JPEG' },
  { file: 'size_field_short.bmp', accept: true, type: 'BMP', stored: 100000 },
  { file: 'tall.jpg', accept: false, reason: /it is 1920 x 1200, not 1920 x 1080\.$/ },
  { file: 'portrait.jpg', accept: false, reason: /it is 1080 x 1920, not 1920 x 1080\.$/ },
  { file: 'progressive.jpg', accept: false, reason: /progressive JPEG/ },
  { file: 'with_thumbnail.jpg', accept: false, reason: /it is 160 x 90, not 1920 x 1080\.$/ },
  { file: 'header_1920x1200.bmp', accept: false, reason: /it is 1920 x 1200, not 1920 x 1080\.$/ },
  { file: 'top_down.bmp', accept: false, reason: /top-down BMP/ },
  { file: 'size_field_beyond.bmp', accept: false, reason: /^no picture: its header gives a file size of 6,320,854 bytes/ },
  { file: 'size_field_tiny.bmp', accept: false, reason: /^no picture: its header gives a file size of 20 bytes/ },
  // Over the web server's own limit: it answers 413 before the responder sees the body.
  { file: 'oversized.bmp', accept: false, reason: /^it is too large: the upload would be 11,000,\d{3} bytes/, webServerStatus: 413 },
  { file: 'picture.png', accept: false, reason: /^no picture: it is neither a JPEG nor a BMP\.$/ },
  { file: 'notes.txt', accept: false, reason: /^no picture: it is neither a JPEG nor a BMP\.$/ },
  { file: 'empty.bmp', accept: false, reason: /^no picture: it does not start as a BMP\.$/ },
];

// Chooses a file and waits for the page's own check of it.
async function choose(page, file) {
  await page.setInputFiles('#file', path.join(pictureDir, file));
  await page.waitForFunction(() => {
    const text = document.getElementById('result').textContent;
    return text.startsWith('Ready') || text.startsWith('Not sent');
  }, null, { timeout: 30000 });
  return page.evaluate(async () => {
    const { verdict } = await window.qornPicture.prepare(document.getElementById('file').files[0]);
    return { verdict, result: document.getElementById('result').textContent,
             disabled: document.getElementById('send').disabled };
  });
}

// Posts exactly the body the page would send for the chosen file, straight
// to the device, and gives its status and reply body.
async function deviceReply(page, file) {
  const frame = await page.evaluate(async () => {
    const f = await window.qornPicture.framing(document.getElementById('file').files[0]);
    return { head: Array.from(f.head), tail: Array.from(f.tail), boundary: f.boundary };
  });
  const bodyPath = path.join(os.tmpdir(), 'qorn-browser-body');
  fs.writeFileSync(bodyPath, Buffer.concat([Buffer.from(frame.head), fs.readFileSync(path.join(pictureDir, file)),
    Buffer.from(frame.tail)]));
  const out = execFileSync('curl', ['-s', '-w', '\n%{http_code}', '-H',
    'Content-Type: multipart/form-data; boundary=' + frame.boundary, '--data-binary', '@' + bodyPath, UPLOAD],
  { encoding: 'latin1' });
  fs.rmSync(bodyPath);
  const cut = out.lastIndexOf('\n');
  return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut) };
}

// The device's two replies, byte for byte: anything else (a crashed
// responder's 502, the web server's own 413) agrees with neither.
const REPLY = {
  accepted: { status: 200, body: '{"STATUS":"OK",\n' },
  refused: { status: 400, body: '{"STATUS":"301",\n' },
};

// Every POST the page makes, in order. The test's own uploads through the
// page are counted in deliberatePosts; the browser reports a page's requests
// in the order the page made them.
const posts = [];
let deliberatePosts = 0;

// Tries every way a person could send the chosen file anyway, then makes one
// more request as a marker: once the browser has reported the marker, a post
// made by any of the tries would have been reported before it.
async function triesToSend(page) {
  const before = posts.length;
  await page.click('#send', { force: true });
  await page.evaluate(() => document.getElementById('upload').requestSubmit());
  const marker = new URL('/?after-send-tries=' + Date.now(), url).href;
  await Promise.all([
    page.waitForRequest(marker, { timeout: 30000 }),
    page.evaluate((m) => fetch(m, { cache: 'no-store' }).then(() => {}, () => {}), marker),
  ]);
  return posts.length - before;
}

async function agreementTable(page) {
  for (const row of table) {
    const name = row.file;
    removeStored();
    const { verdict, result, disabled } = await choose(page, row.file);
    const pageAccepts = !verdict.reason;
    check(pageAccepts === row.accept, `${name}: the page ${row.accept ? 'accepts' : 'refuses'} it`, result);
    if (row.accept) {
      check(verdict.type === row.type && !disabled, `${name}: ${row.type}, Upload enabled`, JSON.stringify(verdict));
    } else {
      // The page names the very defect the fixture was made with.
      check(row.reason.test(verdict.reason), `${name}: the reason given`, verdict.reason);
      check(result.includes(verdict.reason) && disabled, `${name}: reason shown, Upload disabled`, result);
      const sent = await triesToSend(page);
      check(sent === 0, `${name}: refused before sending, no request leaves the page`, `${sent} sent`);
    }
    await screenshot(page, `check-${name}`);
    const device = await deviceReply(page, row.file);
    const want = row.webServerStatus ? { status: row.webServerStatus } : REPLY[pageAccepts ? 'accepted' : 'refused'];
    check(device.status === want.status && (want.body === undefined || device.body === want.body),
      `${name}: the device's reply is the ${pageAccepts ? 'success' : 'refusal'} reply`,
      `${device.status} ${JSON.stringify(device.body)}`);
    if (pageAccepts) {
      // The size the page names is what the device stores.
      const stored = readOrNull(STORED[verdict.type]);
      const original = fs.readFileSync(path.join(pictureDir, row.file));
      check(stored !== null && stored.equals(original.subarray(0, verdict.stored)) &&
            (row.stored === undefined || row.stored === verdict.stored),
      `${name}: the device stored the ${verdict.stored} bytes the page said`, stored && stored.length);
    } else {
      check(readOrNull(STORED.JPEG) === null && readOrNull(STORED.BMP) === null, `${name}: the device stored nothing`);
    }
  }
}

async function refusedIsNotSent(page) {
  const { result, disabled } = await choose(page, 'tall.jpg');
  check(disabled && /^Not sent: tall\.jpg would be refused: it is 1920 x 1200/.test(result),
    'refused before sending: reason shown, Upload disabled', result);
  const sent = await triesToSend(page);
  check(sent === 0, 'refused before sending, after a reload: no request leaves the page', `${sent} sent`);
  await screenshot(page, 'refused-before-sending');
}

// The 6.2 MB BMP through a slow connection, sent from the keyboard.
async function progressAndStoredPicture(page, context) {
  removeStored();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable', { maxPostDataSize: 0 });
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024,
  });
  const { verdict } = await choose(page, 'full_hd.bmp');
  check(!verdict.reason, 'progress: the 6.2 MB BMP is ready to send', verdict.reason);
  // Samples of the bar, and what the page said when each was taken.
  await page.evaluate(() => {
    window.samples = [];
    const bar = document.getElementById('progress');
    const take = () => window.samples.push({ value: bar.value, max: bar.max,
      result: document.getElementById('result').textContent, t: performance.now() });
    window.sampler = setInterval(take, 25);
  });
  await page.focus('#file');
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => document.activeElement.id);
  check(focused === 'send', 'keyboard: Tab goes from the file to Upload', focused);
  const started = Date.now();
  // The key's dispatch returns only once the page has handled it, which
  // can be after the upload: look at the bar meanwhile.
  deliberatePosts += 1;
  const pressed = page.keyboard.press('Enter');
  let midShot = false;
  while (Date.now() - started < 60000) {
    const [value, max, result] = await page.evaluate(() => {
      const bar = document.getElementById('progress');
      return [bar.value, bar.max, document.getElementById('result').textContent];
    });
    if (!midShot && value > 0 && value < max) {
      await screenshot(page, 'progress');
      midShot = true;
    }
    if (result.startsWith('Stored') || result.startsWith('Not accepted') || result.startsWith('Upload failed')) break;
    await page.waitForTimeout(50);
  }
  await pressed;
  // One last sample once the answer is in: the sampler's own last one may
  // predate it by up to its interval.
  const samples = await page.evaluate(() => {
    clearInterval(window.sampler);
    const bar = document.getElementById('progress');
    window.samples.push({ value: bar.value, max: bar.max,
      result: document.getElementById('result').textContent, t: performance.now() });
    return window.samples;
  });
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
  });
  const seconds = (Date.now() - started) / 1000;

  const uploading = samples.filter((s) => s.result.startsWith('Uploading'));
  const total = uploading.length ? uploading[0].max : 0;
  const between = new Set(uploading.filter((s) => s.value > 0 && s.value < total).map((s) => s.value));
  const rising = uploading.every((s, i) => i === 0 || s.value >= uploading[i - 1].value);
  // At 2 MiB/s the body takes about 3 s: the bar must stand between empty
  // and full for a good part of that, not jump there in one burst.
  const moving = uploading.filter((s) => s.value > 0 && s.value < total);
  const span = moving.length ? moving[moving.length - 1].t - moving[0].t : 0;
  const final = samples[samples.length - 1];
  console.log(`     upload took ${seconds.toFixed(1)} s; ${between.size} distinct values between 0 and ${total} ` +
    `over ${(span / 1000).toFixed(1)} s`);
  check(total > 6220854 && total < 6221854, 'progress: the bar counts the bytes of the whole body', total);
  check(between.size >= 5 && rising && span >= 1500, 'progress: the bar moves forward while the picture travels',
    `${between.size} values between 0 and the end over ${span} ms, rising: ${rising}`);
  check(final.result.startsWith('Stored: full_hd.bmp') && final.value === total,
    'progress: full, then the device\'s answer', JSON.stringify(final));
  check(midShot, 'progress: a screenshot was taken while the bytes travel');

  // The stored picture and its facts.
  await page.waitForFunction(() => {
    const img = document.getElementById('stored');
    return !document.getElementById('stored-section').hidden && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 10000 });
  const shown = await page.evaluate(() => {
    const img = document.getElementById('stored');
    const facts = {};
    const list = document.querySelectorAll('#stored-facts dt');
    for (const dt of list) facts[dt.textContent] = dt.nextElementSibling.textContent;
    return { w: img.naturalWidth, h: img.naturalHeight, path: new URL(img.src).pathname, alt: img.alt, facts };
  });
  check(shown.w === 1920 && shown.h === 1080 && shown.path === '/images/CustomImage.bmp' && shown.alt !== '',
    'after success: the stored picture is shown', JSON.stringify(shown));
  check(shown.facts.Type === 'BMP' && shown.facts.Dimensions === '1920 x 1080' &&
        shown.facts.Size === '6,220,854 bytes' && /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(shown.facts.Uploaded),
  'after success: type, dimensions, size and time are shown', JSON.stringify(shown.facts));
  check((readOrNull(STORED.BMP) || Buffer.alloc(0)).equals(fs.readFileSync(path.join(pictureDir, 'full_hd.bmp'))),
    'after success: the device stored the picture');
  check(execFileSync(qornctl, ['get', 'picture_type'], { encoding: 'utf8' }).trim() === '1',
    'after success: picture_type is 1 (BMP)');
  await screenshot(page, 'stored-picture');
}

async function main() {
  fs.mkdirSync(artefactDir, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qorn-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    // Nothing but the device and the other test site is ever asked for.
    const allowed = [new URL(url).origin, new URL(otherSite).origin];
    page.on('request', (request) => {
      if (!allowed.includes(new URL(request.url()).origin)) {
        check(false, 'the page asks only the device', request.url());
      }
    });
    page.on('request', (request) => {
      if (request.method() === 'POST') posts.push(request.url());
    });

    removeStored();
    await page.goto(url);
    await page.waitForLoadState('networkidle');
    const fresh = await page.evaluate(() => ({
      stored: document.getElementById('stored-section').hidden,
      reply: document.getElementById('reply-box').hidden,
      result: document.getElementById('result').getBoundingClientRect().height,
      facts: document.getElementById('facts').getBoundingClientRect().height,
      disabled: document.getElementById('send').disabled,
      live: document.getElementById('result').getAttribute('aria-live'),
    }));
    check(fresh.stored && fresh.reply && fresh.result === 0 && fresh.facts === 0,
      'a fresh device: no empty section before the first upload', JSON.stringify(fresh));
    check(fresh.disabled, 'a fresh page: Upload is disabled until a file is checked');
    check(fresh.live === 'polite', 'the result is announced (aria-live)', fresh.live);
    check(await page.getByLabel('Picture file').count() === 1, 'the file input has its label');
    await screenshot(page, 'fresh');

    await agreementTable(page);
    await page.reload();
    await refusedIsNotSent(page);
    await progressAndStoredPicture(page, context);

    // Opened again, the page shows what is stored, before any upload.
    await page.reload();
    await page.waitForFunction(() => !document.getElementById('stored-section').hidden, null, { timeout: 10000 });
    const reopened = await page.evaluate(() => new URL(document.getElementById('stored').src).pathname);
    check(reopened === '/images/CustomImage.bmp', 'reopened page shows the stored picture', reopened);
    await screenshot(page, 'reopened');

    // A form of another site, posting the browser's way: refused, nothing
    // stored. (The page's own uploads above carried its own Origin.)
    removeStored();
    await page.goto(otherSite);
    await page.setInputFiles('input[type=file]', path.join(pictureDir, 'full_hd.jpg'));
    deliberatePosts += 1;
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url() === UPLOAD),
      page.click('button[type=submit]'),
    ]);
    const origin = response.request().headers().origin;
    const text = await response.text();
    check(origin === new URL(otherSite).origin, 'another site: the browser names it in Origin', origin);
    check(response.status() === 400 && text.startsWith('{"STATUS":"301"'), 'another site: its post is refused',
      `${response.status()} ${text}`);
    check(readOrNull(STORED.JPEG) === null, 'another site: nothing stored');
    await screenshot(page, 'another-site');
    // A late post of a refused file, made after its marker, shows here.
    check(posts.length === deliberatePosts, 'the page posted only the uploads the test made',
      `${posts.length} posts for ${deliberatePosts}: ${posts.join(' ')}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }

  // Without JavaScript the form is a plain post, and it still works.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const plain = await browser.newContext({ javaScriptEnabled: false });
    const page = await plain.newPage();
    removeStored();
    await page.goto(url);
    await page.setInputFiles('#file', path.join(pictureDir, 'full_hd.jpg'));
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url() === UPLOAD),
      page.click('#send'),
    ]);
    const text = await response.text();
    check(response.status() === 200 && text.startsWith('{"STATUS":"OK"'), 'without JavaScript: the form post is taken',
      `${response.status()} ${text}`);
    check((readOrNull(STORED.JPEG) || Buffer.alloc(0)).equals(fs.readFileSync(path.join(pictureDir, 'full_hd.jpg'))),
      'without JavaScript: the picture is stored');
    await screenshot(page, 'without-javascript');
  } finally {
    await browser.close();
  }
}

main().then(
  () => {
    console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
    process.exit(failures ? 1 : 0);
  },
  (error) => {
    console.error(error);
    process.exit(1);
  });
