// Debian's Chromium, headless, in a profile of its own that is removed
// afterwards. The flags keep it off the network: it asks only for the pages
// a test opens (this machine has no other network to reach).
const fs = require('fs');
const os = require('os');
const path = require('path');

// chromium: playwright-core's, from the caller (each caller finds its own
// node_modules). Resolves to { context, close }.
async function openChromium(chromium, profilePrefix) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

module.exports = { openChromium };
