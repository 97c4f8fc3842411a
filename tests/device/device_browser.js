// The upload page on the booted device, from Chromium on this machine: a
// picture the device refuses as it is (4:3) is made to fit with the page's
// fill and sent; the page must say it was stored and show the device's
// success reply, and show the stored picture. Keeps a screenshot of the
// page; the caller compares what the device stored with the picture.
//
//   node device_browser.js URL PICTURE SCREENSHOT
'use strict';

const { chromium } = require('playwright-core');
const { openChromium } = require('../browser/chromium_session');
const fs = require('fs');
const path = require('path');

const [url, picture, screenshot] = process.argv.slice(2);
if (!screenshot) {
  console.error('usage: node device_browser.js URL PICTURE SCREENSHOT');
  process.exit(2);
}

async function resultStarting(page, prefixes, timeout) {
  await page.waitForFunction((p) => {
    const text = document.getElementById('result').textContent;
    return p.some((prefix) => text.startsWith(prefix));
  }, prefixes, { timeout });
  return page.textContent('#result');
}

async function main() {
  const { context, close } = await openChromium(chromium, 'qorn-device-chromium-');
  let failures = 0;
  const check = (ok, what, detail) => {
    console.log((ok ? 'ok   ' : 'FAIL ') + what + (ok || detail === undefined ? '' : ': ' + detail));
    if (!ok) failures += 1;
  };
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(url);
    await page.setInputFiles('#file', picture);
    const name = path.basename(picture);
    const refused = await resultStarting(page, ['Ready', 'Not sent'], 60000);
    check(refused.startsWith('Not sent') && await page.isVisible('#fitting'),
      `${name}: refused as it is, fitting offered`, refused);
    await page.check('input[name=mode][value=fill]');
    await page.click('#make-fit');
    const ready = await resultStarting(page, ['Ready', 'Not sent'], 120000);
    check(ready.startsWith(`Ready: the fitted picture of ${name} is a baseline JPEG of 1920 x 1080`),
      `${name}: the fitted picture is ready`, ready);
    await page.click('#send');
    const answer = await resultStarting(page, ['Stored', 'Not accepted', 'Upload failed'], 120000);
    const reply = await page.textContent('#reply');
    check(answer.startsWith(`Stored: ${name}, fitted to 1920 x 1080, is the custom picture now`),
      'the page says the device stored it', answer);
    check(reply === 'HTTP 200\n{"STATUS":"OK",\n', 'the page shows the success reply', JSON.stringify(reply));
    // The stored picture the page shows must have loaded from the device.
    await page.waitForFunction(() => {
      const shown = document.getElementById('stored');
      return shown.complete && shown.naturalWidth === 1920 && shown.naturalHeight === 1080;
    }, null, { timeout: 60000 }).then(() => check(true, 'the page shows the stored picture, 1920 x 1080'),
      () => check(false, 'the page shows the stored picture, 1920 x 1080'));
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`screenshot: ${screenshot}`);
  } finally {
    await close();
  }
  process.exit(failures ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
