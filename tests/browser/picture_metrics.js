// Measures on decoded pictures for the upload page test and its bench:
// SSIM and mean absolute difference against a reference, the frame header
// of a JPEG, and ImageMagick's decoding and reference resizes.
'use strict';

const { execFileSync } = require('child_process');

// ImageMagick's convert: ARGS on FILE, the result as 8-bit RGB bytes.
function rgb(file, ...args) {
  return execFileSync('convert', [file, ...args, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 27 });
}

// The 1920 x 1080 frame a fill or fit of FILE should give, resized by
// ImageMagick's Lanczos filter (upright first, as the page shows it):
// layout { sx, sy, sw, sh } for a fill, { dw, dh, bars } for a fit.
function reference(file, mode, layout) {
  const upright = ['-auto-orient'];
  if (mode === 'fill') {
    return rgb(file, ...upright, '-crop', `${layout.sw}x${layout.sh}+${layout.sx}+${layout.sy}`, '+repage',
      '-filter', 'Lanczos', '-resize', '1920x1080!');
  }
  return rgb(file, ...upright, '-filter', 'Lanczos', '-resize', `${layout.dw}x${layout.dh}!`,
    '-background', layout.bars, '-gravity', 'center', '-extent', '1920x1080');
}

function luma(pixels, n) {
  const y = new Float64Array(n);
  for (let i = 0, j = 0; i < n; i++, j += 3) y[i] = 0.299 * pixels[j] + 0.587 * pixels[j + 1] + 0.114 * pixels[j + 2];
  return y;
}

// A separable filter over the rows and columns where the whole window fits.
function filter(src, w, h, k) {
  const r = (k.length - 1) / 2;
  const tmp = new Float64Array(w * h);
  const out = new Float64Array(w * h);
  for (let y = 0; y < h; y++) {
    for (let x = r; x < w - r; x++) {
      let s = 0;
      const o = y * w + x - r;
      for (let t = 0; t < k.length; t++) s += k[t] * src[o + t];
      tmp[y * w + x] = s;
    }
  }
  for (let y = r; y < h - r; y++) {
    for (let x = r; x < w - r; x++) {
      let s = 0;
      const o = (y - r) * w + x;
      for (let t = 0; t < k.length; t++) s += k[t] * tmp[o + t * w];
      out[y * w + x] = s;
    }
  }
  return out;
}

// SSIM (Wang, Bovik, Sheikh, Simoncelli 2004) on luma (BT.601 weights) of
// two RGB pictures of W x H: an 11 x 11 Gaussian window of sigma 1.5,
// K1 = 0.01, K2 = 0.03, L = 255; the mean over every whole window.
function ssim(a, b, w, h) {
  const k = [];
  for (let i = -5; i <= 5; i++) k.push(Math.exp(-(i * i) / (2 * 1.5 * 1.5)));
  const sum = k.reduce((s, v) => s + v, 0);
  for (let i = 0; i < k.length; i++) k[i] /= sum;
  const n = w * h;
  const x = luma(a, n);
  const y = luma(b, n);
  const xx = new Float64Array(n);
  const yy = new Float64Array(n);
  const xy = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    xx[i] = x[i] * x[i];
    yy[i] = y[i] * y[i];
    xy[i] = x[i] * y[i];
  }
  const mx = filter(x, w, h, k);
  const my = filter(y, w, h, k);
  const sxx = filter(xx, w, h, k);
  const syy = filter(yy, w, h, k);
  const sxy = filter(xy, w, h, k);
  const c1 = (0.01 * 255) ** 2;
  const c2 = (0.03 * 255) ** 2;
  let total = 0;
  let count = 0;
  for (let row = 5; row < h - 5; row++) {
    for (let col = 5; col < w - 5; col++) {
      const i = row * w + col;
      const vx = sxx[i] - mx[i] * mx[i];
      const vy = syy[i] - my[i] * my[i];
      const cxy = sxy[i] - mx[i] * my[i];
      total += ((2 * mx[i] * my[i] + c1) * (2 * cxy + c2)) / ((mx[i] * mx[i] + my[i] * my[i] + c1) * (vx + vy + c2));
      count += 1;
    }
  }
  return total / count;
}

// Mean absolute difference over all channels, in 8-bit levels.
function meanDifference(a, b) {
  let s = 0;
  for (let i = 0; i < a.length; i++) s += Math.abs(a[i] - b[i]);
  return s / a.length;
}

// The mean colour of a rectangle of an RGB picture of width W.
function meanColour(pixels, w, x0, y0, x1, y1) {
  const sum = [0, 0, 0];
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      for (let c = 0; c < 3; c++) sum[c] += pixels[(y * w + x) * 3 + c];
    }
  }
  const n = (x1 - x0) * (y1 - y0);
  return sum.map((v) => v / n);
}

// The first start-of-frame header of a JPEG, walked segment by segment
// from the image start: its marker (0xc0 baseline, 0xc2 progressive, ...),
// width and height. Null when there is none before the scan.
function jpegFrame(data) {
  if (data.length < 4 || data[0] !== 0xff || data[1] !== 0xd8) return null;
  let at = 2;
  while (at + 4 <= data.length) {
    if (data[at] !== 0xff) return null;
    const marker = data[at + 1];
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    const length = data.readUInt16BE(at + 2);
    const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (sof) return { marker, height: data.readUInt16BE(at + 5), width: data.readUInt16BE(at + 7) };
    if (marker === 0xda) return null;
    at += 2 + length;
  }
  return null;
}

module.exports = { rgb, reference, ssim, meanDifference, meanColour, jpegFrame };
