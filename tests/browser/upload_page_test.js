// Drives the upload page in a headless Chromium, as a person would: picks
// each picture with the file input, presses Upload, and checks what the page
// says, the stored file and the picture type in the shared record.
//
//   node upload_page_test.js URL PICTURE_DIR ARTEFACT_DIR QORNCTL
//
// Runs inside the sandbox that serves URL, so /var/www/images and the
// device's shared records are the ones the page's uploads change.
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [url, pictureDir, artefactDir, qornctl] = process.argv.slice(2);
if (!qornctl) {
  console.error('usage: node upload_page_test.js URL PICTURE_DIR ARTEFACT_DIR QORNCTL');
  process.exit(2);
}

const STORED = {
  jpg: '/var/www/images/CustomImage.jpg',
  bmp: '/var/www/images/CustomImage.bmp',
};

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

function storedFiles() {
  return { jpg: readOrNull(STORED.jpg), bmp: readOrNull(STORED.bmp) };
}

function sameBytes(a, b) {
  return a === null ? b === null : b !== null && a.equals(b);
}

function pictureType() {
  return execFileSync(qornctl, ['get', 'picture_type'], { encoding: 'utf8' }).trim();
}

// In the order a person might try them. `stored` names the file an upload
// must replace; every other row must leave both files as they were.
const rows = [
  { name: '1920x1080 JPEG', file: 'full_hd.jpg', result: /^Accepted: full_hd\.jpg is stored as \/images\/CustomImage\.jpg\.$/,
    sent: true, stored: 'jpg', type: '2' },
  { name: '1920x1080 BMP', file: 'full_hd.bmp', result: /^Accepted: full_hd\.bmp is stored as \/images\/CustomImage\.bmp\.$/,
    sent: true, stored: 'bmp', type: '1' },
  { name: '1920x1200 JPEG', file: 'tall.jpg', result: /^Not accepted: tall\.jpg was refused; the device takes a baseline JPEG or a BMP of exactly 1920 x 1080 pixels/,
    sent: true, stored: null, type: '1' },
  { name: 'file over the size limit', file: 'oversized.bmp', result: /^Not sent: oversized\.bmp has 11,000,000 bytes; the device takes/,
    sent: false, stored: null, type: '1' },
];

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
    // Nothing but the device under test is ever asked for.
    const origin = new URL(url).origin;
    await context.route('**/*', (route) =>
      new URL(route.request().url()).origin === origin ? route.continue() : route.abort());
    const page = context.pages()[0] || (await context.newPage());
    let uploads = 0;
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/cgi/loadpicture.cgi')) uploads += 1;
    });

    await page.goto(url);
    check((await page.textContent('#where')) === 'No custom picture is stored.',
      'a fresh device shows no stored picture', await page.textContent('#where'));

    for (const [index, row] of rows.entries()) {
      const before = storedFiles();
      const uploadsBefore = uploads;
      const picture = fs.readFileSync(path.join(pictureDir, row.file));
      if (row.stored === 'bmp') {
        // Stored files carry whole-second times; the page tells the newest
        // apart by them when it is opened again below.
        await page.waitForTimeout(1100);
      }
      await page.setInputFiles('input[type=file]', path.join(pictureDir, row.file));
      // A reply from an earlier row must not pass for this one's.
      await page.$eval('#result', (element) => { element.textContent = ''; });
      await page.click('button[type=submit]');
      await page.waitForFunction(() => {
        const text = document.getElementById('result').textContent;
        return text !== '' && !text.startsWith('Uploading');
      }, null, { timeout: 30000 });
      const shown = await page.textContent('#result');
      await page.screenshot({ path: path.join(artefactDir, `${index + 1}-${row.file}.png`), fullPage: true });

      check(row.result.test(shown), `${row.name}: the page says what became of it`, JSON.stringify(shown));
      check(uploads - uploadsBefore === (row.sent ? 1 : 0), `${row.name}: ${row.sent ? 'one upload' : 'nothing'} sent`,
        `${uploads - uploadsBefore} uploads`);
      const after = storedFiles();
      for (const kind of ['jpg', 'bmp']) {
        const want = kind === row.stored ? picture : before[kind];
        check(sameBytes(want, after[kind]),
          `${row.name}: ${STORED[kind]} ${kind === row.stored ? 'holds the uploaded picture' : 'unchanged'}`);
      }
      check(pictureType() === row.type, `${row.name}: picture_type is ${row.type}`, pictureType());
      if (row.stored) {
        // The page shows the stored picture itself, BMP included.
        await page.waitForFunction(() => {
          const img = document.getElementById('stored');
          return img.complete && img.naturalWidth > 0;
        }, null, { timeout: 10000 });
        const size = await page.$eval('#stored', (img) => [img.naturalWidth, img.naturalHeight, img.src]);
        check(size[0] === 1920 && size[1] === 1080 && new URL(size[2]).pathname === `/images/CustomImage.${row.stored}`,
          `${row.name}: the page shows the stored picture`, JSON.stringify(size));
      }
    }

    // Opened again, the page shows the picture stored last: the BMP.
    await page.reload();
    await page.waitForFunction(() => !document.getElementById('stored').hidden, null, { timeout: 10000 });
    const where = await page.textContent('#where');
    check(where === '/images/CustomImage.bmp', 'reopened page shows the picture stored last', where);
    await page.screenshot({ path: path.join(artefactDir, `${rows.length + 1}-reopened.png`), fullPage: true });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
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
