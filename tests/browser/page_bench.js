// The upload page's bench rows (scripts/bench): the time from choosing a
// 12-megapixel JPEG to its fitted JPEG being ready, against the browser's
// own floor in the same page, and the quality of the down-scaling.
//
//   node page_bench.js URL PICTURE_DIR
//
// Ours is the page's own sequence: the check it makes on choosing, the
// decode, the drawing of the frame, the JPEG at the highest quality that
// fits and the check of that. The floor is one decode, one draw of the same
// crop at 1920 x 1080 with the browser's default scaling, and one encode at
// the quality ours chose. Rounds alternate which goes first; the ratio is
// the median of the rounds' ratios.
'use strict';

const { chromium } = require('playwright-core');
const fs = require('fs');
const os = require('os');
const path = require('path');
const metrics = require('./picture_metrics');

const [url, pictureDir] = process.argv.slice(2);
if (!pictureDir) {
  console.error('usage: node page_bench.js URL PICTURE_DIR');
  process.exit(2);
}
const PHOTO = 'photo_4000x3000.jpg';
const ROUNDS = 9;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// ROW <figure> <ours> <floor> <unit> <better> <goal> [<ratio>]
const row = (...fields) => console.log(['ROW', ...fields].join('\t'));

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'bench-file';
      input.hidden = true;
      document.body.append(input);
    });
    await page.setInputFiles('#bench-file', path.join(pictureDir, PHOTO));

    const ours = () => page.evaluate(async () => {
      const file = document.getElementById('bench-file').files[0];
      const f = window.qornFitting;
      const canvas = document.createElement('canvas');
      canvas.width = f.WIDTH;
      canvas.height = f.HEIGHT;
      const start = performance.now();
      const checked = await window.qornPicture.prepare(file);
      const source = await f.decode(file);
      f.render(source, { mode: 'fill', position: 0.5, bars: '#000000' }, canvas);
      const made = await f.encode(canvas, f.fittedName(file.name));
      const ms = performance.now() - start;
      source.close();
      const bytes = new Uint8Array(await made.file.arrayBuffer());
      return { ms, quality: made.quality, accepted: !made.verdict.reason, refusedAsItIs: !!checked.verdict.reason,
               jpeg: btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join('')) };
    });
    const floor = (quality) => page.evaluate(async (q) => {
      const file = document.getElementById('bench-file').files[0];
      const f = window.qornFitting;
      const canvas = document.createElement('canvas');
      canvas.width = f.WIDTH;
      canvas.height = f.HEIGHT;
      const start = performance.now();
      const bitmap = await createImageBitmap(file);
      const l = f.layout(bitmap.width, bitmap.height, { mode: 'fill', position: 0.5 });
      canvas.getContext('2d').drawImage(bitmap, l.sx, l.sy, l.sw, l.sh, 0, 0, f.WIDTH, f.HEIGHT);
      const blob = await new Promise((resolve) => (q === null ? canvas.toBlob(resolve, 'image/jpeg')
        : canvas.toBlob(resolve, 'image/jpeg', q / 100)));
      const ms = performance.now() - start;
      bitmap.close();
      const bytes = new Uint8Array(await blob.arrayBuffer());
      return { ms, jpeg: btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join('')) };
    }, quality);

    // Warm-up, which also gives the pictures for the quality rows.
    const first = await ours();
    if (!first.accepted || !first.refusedAsItIs) throw new Error('the fitted photograph was not accepted');
    const firstFloor = await floor(first.quality);
    await floor(null);

    const times = { ours: [], floor: [], defaultFloor: [], ratio: [], defaultRatio: [] };
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 ? ['floor', 'ours'] : ['ours', 'floor'];
      const got = {};
      for (const which of order) got[which] = which === 'ours' ? (await ours()).ms : (await floor(first.quality)).ms;
      got.defaultFloor = (await floor(null)).ms;
      times.ours.push(got.ours);
      times.floor.push(got.floor);
      times.defaultFloor.push(got.defaultFloor);
      times.ratio.push(got.ours / got.floor);
      times.defaultRatio.push(got.ours / got.defaultFloor);
      console.error(`round ${round}: ours ${got.ours.toFixed(0)} ms, floor ${got.floor.toFixed(0)} ms, ` +
        `floor at the default quality ${got.defaultFloor.toFixed(0)} ms`);
    }
    row('page: 12 MP JPEG chosen to fitted JPEG ready (fill)', median(times.ours).toFixed(1),
      median(times.floor).toFixed(1), 'ms', 'lower', '1.5', median(times.ratio).toFixed(4));
    row('page: the same, floor encoding at the default quality', median(times.ours).toFixed(1),
      median(times.defaultFloor).toFixed(1), 'ms', 'lower', 'report', median(times.defaultRatio).toFixed(4));

    // The down-scaling's quality: SSIM of each JPEG against ImageMagick's
    // Lanczos resize of the same crop.
    const want = metrics.reference(path.join(pictureDir, PHOTO), 'fill', { sx: 0, sy: 375, sw: 4000, sh: 2250 });
    const ssimOf = (jpeg) => {
      const file = path.join(os.tmpdir(), `qorn-page-bench-${process.pid}.jpg`);
      fs.writeFileSync(file, Buffer.from(jpeg, 'base64'));
      const got = metrics.rgb(file);
      fs.rmSync(file);
      return metrics.ssim(got, want, 1920, 1080);
    };
    row('page: fill SSIM vs Lanczos (floor: default scaling)', ssimOf(first.jpeg).toFixed(4),
      ssimOf(firstFloor.jpeg).toFixed(4), 'SSIM', 'higher', 'report');
    console.error(`quality ${first.quality}`);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
