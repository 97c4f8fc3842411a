// Drives the upload page in a headless Chromium, as a person would, against
// the device's web stack: the check before sending agrees with the device,
// a refused file never leaves the page, a refused picture is made to fit
// (fill and fit of every kind of picture, stored as the device wants it,
// compared with ImageMagick's own crop and resize), the progress bar follows
// a large upload through a slow connection, the stored picture is shown, a
// form of another site is refused, and the page works from the keyboard,
// by drop and paste, and without JavaScript.
//
//   node upload_page_test.js URL PICTURE_DIR ARTEFACT_DIR QORNCTL OTHER_SITE_URL
//
// Runs inside the sandbox that serves URL, so /var/www/images and the
// device's shared records are the ones the page's uploads change.
'use strict';

const { chromium } = require('playwright-core');
const { openChromium } = require('./chromium_session');
const { execFileSync } = require('child_process');
const fs = require('fs');
const metrics = require('./picture_metrics');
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
  // Its rows end before the header's 1200: the browser cannot decode it.
  { file: 'header_1920x1200.bmp', accept: false, reason: /it is 1920 x 1200, not 1920 x 1080\.$/, undecodable: true },
  { file: 'top_down.bmp', accept: false, reason: /top-down BMP/ },
  { file: 'size_field_beyond.bmp', accept: false, reason: /^no picture: its header gives a file size of 6,320,854 bytes/ },
  { file: 'size_field_tiny.bmp', accept: false, reason: /^no picture: its header gives a file size of 20 bytes/ },
  // Over the web server's own limit: it answers 413 before the responder sees the body.
  { file: 'oversized.bmp', accept: false, reason: /^it is too large: the upload would be 11,000,\d{3} bytes/, webServerStatus: 413 },
  { file: 'picture.png', accept: false, reason: /^no picture: it is neither a JPEG nor a BMP\.$/ },
  { file: 'notes.txt', accept: false, reason: /^no picture: it is neither a JPEG nor a BMP\.$/, undecodable: true },
  { file: 'empty.bmp', accept: false, reason: /^no picture: it does not start as a BMP\.$/, undecodable: true },
];

// Chooses a file and waits for the page's own check of it.
async function choose(page, file) {
  // The browser reports no change for the file already chosen: emptied first.
  await page.setInputFiles('#file', []);
  await page.setInputFiles('#file', path.join(pictureDir, file));
  await page.waitForFunction(() => {
    const text = document.getElementById('result').textContent;
    return text.startsWith('Ready') || text.startsWith('Not sent');
  }, null, { timeout: 30000 }).catch(async (error) => {
    throw new Error(`${file}: the page said ${JSON.stringify(await page.textContent('#result'))}: ${error.message}`);
  });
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
      // Any picture the browser can decode is offered for fitting; what it
      // cannot decode is said so, with nothing to fit.
      const offered = await page.isVisible('#fitting');
      check(row.undecodable
        ? !offered && result.endsWith('It cannot be made to fit either: the browser cannot read it as a picture.')
        : offered && result.endsWith('It can be made to fit: choose fill or fit below, then press Make it fit.'),
      `${name}: ${row.undecodable ? 'cannot be decoded, said so, no fitting offered' : 'offered for fitting'}`, result);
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

// The pictures the page makes fit: their size upright, and what the test
// asks of a fit (the bar colour chosen; black when none is). Each is made
// with fill and with fit and sent.
const fitTable = [
  { file: 'photo_4000x3000.jpg', width: 4000, height: 3000, shots: true },
  { file: 'upright_3024x4032.jpg', width: 3024, height: 4032, bars: '#d0d0d0', upright: true, shots: true },
  { file: 'progressive.jpg', width: 1920, height: 1080 },
  { file: 'tall.jpg', width: 1920, height: 1200, bars: '#ffffff' },
  { file: 'picture.png', width: 1920, height: 1080 },
  { file: 'small.webp', width: 800, height: 600, bars: '#40a040', upscaled: { fill: '2.4', fit: '1.8' } },
  // Already 1920 x 1080, but over the upload limit as it is.
  { file: 'noise.jpg', width: 1920, height: 1080 },
];

// The fixtures' upright colours: the upper half red, the lower half blue.
const UPPER = [0xc8, 0x1e, 0x1e];
const LOWER = [0x1e, 0x3c, 0xc8];

// The crop or the bars the page should make, worked out here on their own:
// fill keeps the largest 16:9 part, at POSITION (0 to 1) along the axis it
// can move on; fit centres the whole picture.
function expectedLayout(row, mode, position = 0.5) {
  const { width: w, height: h } = row;
  if (mode === 'fill') {
    if (w * 9 > h * 16) {
      const sw = Math.round(h * 16 / 9);
      return { sx: Math.round((w - sw) * position), sy: 0, sw, sh: h };
    }
    const sh = Math.round(w * 9 / 16);
    return { sx: 0, sy: Math.round((h - sh) * position), sw: w, sh };
  }
  const scale = Math.min(1920 / w, 1080 / h);
  const dw = Math.round(w * scale);
  const dh = Math.round(h * scale);
  return { dw, dh, dx: (1920 - dw) / 2, dy: (1080 - dh) / 2, bars: row.bars || '#000000' };
}

const hex = (colour) => [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
const near = (mean, want, within) => mean.every((v, i) => Math.abs(v - want[i]) <= within);
const colourText = (c) => '(' + c.map((v) => v.toFixed(0)).join(', ') + ')';

// Waits for the page's result to begin with one of PREFIXES, and gives it.
async function resultStarting(page, prefixes, timeout = 60000) {
  await page.waitForFunction((p) => {
    const text = document.getElementById('result').textContent;
    return p.some((prefix) => text.startsWith(prefix));
  }, prefixes, { timeout });
  return page.textContent('#result');
}

// Make it fit, then Upload, as a person would; gives what the page said at
// each step and the stored JPEG.
async function fitAndSend(page, name, { keyboard = false } = {}) {
  if (keyboard) {
    await page.focus('#make-fit');
    await page.keyboard.press('Enter');
  } else {
    await page.click('#make-fit');
  }
  const ready = await resultStarting(page, ['Ready', 'Not sent']);
  const upload = await page.isEnabled('#send');
  check(ready.startsWith(`Ready: the fitted picture of ${name} is a baseline JPEG of 1920 x 1080`) && upload,
    `${name}: the fitted picture is ready, Upload enabled`, ready);
  if (!upload) return { ready, stored: null };
  deliberatePosts += 1;
  if (keyboard) {
    await page.focus('#send');
    await page.keyboard.press('Enter');
  } else {
    await page.click('#send');
  }
  const answer = await resultStarting(page, ['Stored', 'Not accepted', 'Upload failed']);
  const reply = await page.textContent('#reply');
  check(answer.startsWith(`Stored: ${name}, fitted to 1920 x 1080, is the custom picture now`) &&
        reply === 'HTTP 200\n{"STATUS":"OK",\n', `${name}: the device answers success`, `${answer} / ${reply}`);
  return { ready, stored: readOrNull(STORED.JPEG) };
}

// The stored picture as the device wants it, and its content as expected:
// the crop or the bars, the upright colours where the fixture has them.
function judgeStored(row, mode, layout, made) {
  const what = `${row.file}, ${mode}`;
  const { stored, ready } = made;
  if (!stored) {
    check(false, `${what}: a picture was stored`);
    return null;
  }
  const frame = metrics.jpegFrame(stored);
  check(frame && frame.marker === 0xc0 && frame.width === 1920 && frame.height === 1080,
    `${what}: the stored CustomImage.jpg is a 1920 x 1080 baseline JPEG`, JSON.stringify(frame));
  const named = /\(([\d,]+) bytes, quality (\d+)/.exec(ready);
  check(named && Number(named[1].replace(/,/g, '')) === stored.length,
    `${what}: the device stored the ${stored.length} bytes the page named`, ready);
  const quality = named ? Number(named[2]) : 0;
  const got = metrics.rgb(STORED.JPEG);
  const want = metrics.reference(path.join(pictureDir, row.file), mode, layout);
  const ssim = metrics.ssim(got, want, 1920, 1080);
  const difference = metrics.meanDifference(got, want);
  console.log(`     ${what}: SSIM ${ssim.toFixed(4)}, mean difference ${difference.toFixed(2)} levels, ` +
    `${stored.length} bytes at quality ${quality}`);
  check(ssim >= 0.95 && difference <= 4,
    `${what}: the content matches ImageMagick's ${mode === 'fill' ? 'crop' : 'resize with bars'}`,
    `SSIM ${ssim.toFixed(4)}, mean difference ${difference.toFixed(2)}`);
  check(quality === 100, `${what}: the highest quality, 100, fits`, quality);
  if (mode === 'fit' && (layout.dw < 1920 || layout.dh < 1080)) {
    // Away from the picture's edge, where its blocks mix both.
    const bars = layout.dw < 1920
      ? [[0, 0, layout.dx - 8, 1080], [1920 - layout.dx + 8, 0, 1920, 1080]]
      : [[0, 0, 1920, layout.dy - 8], [0, 1080 - layout.dy + 8, 1920, 1080]];
    const want = hex(layout.bars);
    for (const [x0, y0, x1, y1] of bars) {
      const mean = metrics.meanColour(got, 1920, x0, y0, x1, y1);
      check(near(mean, want, 3), `${what}: the bar ${x0},${y0}-${x1},${y1} has the chosen colour ${layout.bars}`,
        colourText(mean));
    }
  }
  return ssim;
}

// Patches of the upright fixture's frame clear of its marks: the upper one
// must be red, the lower one blue.
function judgeUpright(row, mode, got, patches) {
  for (const [where, want, [x0, y0, x1, y1]] of patches) {
    const mean = metrics.meanColour(got, 1920, x0, y0, x1, y1);
    check(near(mean, want, 12), `${row.file}, ${mode}: the upright ${where} colour sits at the ${where}`,
      colourText(mean));
  }
}

async function fittingTable(page) {
  const ssims = {};
  check(await page.inputValue('#bar-colour') === '#000000', 'the bar colour is black by default',
    await page.inputValue('#bar-colour'));
  for (const row of fitTable) {
    for (const mode of ['fill', 'fit']) {
      removeStored();
      const what = `${row.file}, ${mode}`;
      const { result, disabled } = await choose(page, row.file);
      check(disabled && (await page.isVisible('#fitting')) && / It can be made to fit: /.test(result),
        `${what}: refused as it is, offered for fitting`, result);
      await page.check(`input[name=mode][value=${mode}]`);
      // The photograph's fit keeps the default colour; the others choose one.
      if (mode === 'fit' && row !== fitTable[0]) await page.fill('#bar-colour', row.bars || '#000000');
      const barsShown = await page.isVisible('#bar-colour');
      check(barsShown === (mode === 'fit'), `${what}: the bar colour is offered with fit only`, barsShown);
      const notes = await page.textContent('#fit-notes');
      check(row.upscaled ? notes.includes(`it is scaled up ${row.upscaled[mode]} times`) : notes === '',
        `${what}: ${row.upscaled ? 'the page says it is scaled up' : 'no scaling up is mentioned'}`, notes);
      if (row.shots) {
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
        await page.locator('#fitting').screenshot({ path: path.join(artefactDir, `preview-${mode}-${row.file}.png`) });
      }
      const layout = expectedLayout(row, mode);
      const made = await fitAndSend(page, row.file);
      ssims[what] = judgeStored(row, mode, layout, made);
      if (row.upright && made.stored) {
        const got = metrics.rgb(STORED.JPEG);
        judgeUpright(row, mode, got, mode === 'fill'
          ? [['top', UPPER, [1700, 20, 1900, 80]], ['bottom', LOWER, [1700, 1000, 1900, 1060]]]
          : [['top', UPPER, [1100, 10, 1300, 60]], ['bottom', LOWER, [1100, 1020, 1300, 1070]]]);
      }
      if (row.upscaled) {
        check(made.ready.includes(`scaled up ${row.upscaled[mode]} times from ${row.width} x ${row.height}`),
          `${what}: the ready sentence says it was scaled up`, made.ready);
      }
    }
  }
  const photo = ssims['photo_4000x3000.jpg, fill'];
  check(photo !== null && photo >= 0.97,
    'down-scaling: SSIM of the 4000 x 3000 photograph\'s fill against a Lanczos resize of the same crop >= 0.97',
    photo);
}

// At quality 100 every fixture's frame fits the device's limit, so the
// search for a lower quality is tried here with a smaller budget: the
// noise's frame at the highest quality whose upload fits 2,000,000 bytes.
async function qualitySearch(page) {
  await choose(page, 'noise.jpg');
  const found = await page.evaluate(async () => {
    const f = window.qornFitting;
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    const source = await f.decode(document.getElementById('file').files[0]);
    f.render(source, { mode: 'fill', position: 0.5, bars: '#000000' }, canvas);
    const limit = 2000000;
    const made = await f.encode(canvas, 'noise-1920x1080.jpg', limit);
    const framing = made.total - made.file.size;
    const above = made.quality < 100 ? (await f.jpeg(canvas, made.quality + 1)).size + framing : 0;
    return { limit, quality: made.quality, total: made.total, above, reason: made.verdict.reason || '' };
  });
  check(found.quality < 100 && found.total <= found.limit && found.above > found.limit && !found.reason,
    'quality search: the highest quality whose upload fits the budget', JSON.stringify(found));
}

// The kept part moved from the keyboard and by dragging; a fitted picture
// made before a change of framing is not sent.
async function movingTheCrop(page) {
  const row = fitTable.find((r) => r.upright);
  removeStored();
  await choose(page, row.file);
  await page.check('input[name=mode][value=fill]');
  const slider = page.getByRole('slider', { name: /position of the kept part/ });
  check(await slider.count() === 1, 'crop: the preview is a labelled slider in fill');
  const value = () => page.getAttribute('#preview', 'aria-valuenow');
  await page.focus('#preview');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const down = await value();
  await page.keyboard.press('Home');
  const top = await value();
  const text = await page.getAttribute('#preview', 'aria-valuetext');
  check(down === '54' && top === '0' && text === 'the kept part starts 0 of 2331 pixels from the top',
    'crop: the arrow keys and Home move the kept part', `${down}, ${top}, ${text}`);
  await screenshot(page, 'crop-moved-to-top');

  // Made, then dragged: the fitted picture is dropped, Upload disabled.
  await page.click('#make-fit');
  await resultStarting(page, ['Ready', 'Not sent']);
  const box = await page.locator('#preview').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 100, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => document.getElementById('preview').getAttribute('aria-valuenow') !== '0');
  const dragged = Number(await value());
  // 100 CSS pixels up: the picture follows, the kept part moves down by as
  // many of the picture's pixels as they show.
  const want = Math.round(100 * (1701 / box.height) / 2331 * 100);
  const dropped = await page.textContent('#result');
  check(Math.abs(dragged - want) <= 1, 'crop: dragging the picture moves the kept part with it',
    `${dragged} for ${want}`);
  check(dropped === 'The framing changed: press Make it fit again before uploading.' &&
        !(await page.isEnabled('#send')),
    'crop: a change of framing drops the fitted picture made before it', dropped);
  const before = posts.length;
  await page.click('#send', { force: true });
  check(posts.length === before, 'crop: nothing is sent after the framing changed');

  // Back to the top, and sent from the keyboard: the stored picture is the
  // top of the upright picture.
  await page.focus('#preview');
  await page.keyboard.press('Home');
  const layout = expectedLayout(row, 'fill', 0);
  const made = await fitAndSend(page, row.file, { keyboard: true });
  judgeStored(row, 'fill', layout, made);
  if (made.stored) {
    judgeUpright(row, 'fill at the top', metrics.rgb(STORED.JPEG),
      [['top', UPPER, [1700, 20, 1900, 80]], ['bottom', UPPER, [1700, 1000, 1900, 1060]]]);
  }
}

// A picture dropped on the page or pasted into it is taken as if chosen.
async function dropAndPaste(page) {
  const before = posts.length;
  for (const [how, file, type] of [['drop', 'small.webp', 'image/webp'], ['paste', 'picture.png', 'image/png']]) {
    await page.evaluate(([how, name, type, data]) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const list = new DataTransfer();
      list.items.add(new File([bytes], name, { type }));
      if (how === 'drop') {
        document.body.dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: list }));
        document.body.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: list }));
        document.body.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: list }));
      } else {
        document.body.dispatchEvent(new ClipboardEvent('paste',
          { bubbles: true, cancelable: true, clipboardData: list }));
      }
    }, [how, file, type, fs.readFileSync(path.join(pictureDir, file)).toString('base64')]);
    const result = await resultStarting(page, ['Ready', 'Not sent']);
    const chosen = await page.evaluate(() => document.getElementById('file').files[0].name);
    check(chosen === file && result.startsWith(`Not sent: ${file} would be refused`) &&
          await page.isVisible('#fitting'),
      `${how}: the picture is taken and offered for fitting`, `${chosen}: ${result}`);
  }
  check(posts.length === before, 'drop and paste: nothing is sent by themselves', posts.length - before);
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
  const { context, close } = await openChromium(chromium, 'qorn-browser-');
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
    page.on('pageerror', (error) => check(false, 'the page runs without errors', error.message));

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

    check(await page.getByLabel('Bar colour').count() === 1 &&
          await page.getByLabel('Fill: crop to 16:9').count() === 1 &&
          await page.getByLabel('Fit: the whole picture, with bars').count() === 1,
    'the fitting controls have their labels');

    await agreementTable(page);
    await page.reload();
    await fittingTable(page);
    await qualitySearch(page);
    await movingTheCrop(page);
    await page.reload();
    await dropAndPaste(page);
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
    await close();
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
