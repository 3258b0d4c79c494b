// Logs in through each proxy with the log-in page in headless Chromium, at phone size, and
// opens the overview; prints one line per proxy and saves a screenshot of each end. Exits 0
// when every proxy let the browser in.
//
// Environment:
//   ORVO_PROXIES  JSON list of {"name", "url"}: the proxies' base addresses
//   ORVO_USER, ORVO_PASS  the account of the password method
//   ORVO_SHOTS    folder for the screenshots
//   ORVO_WEB      the folder with package.json whose node_modules holds playwright-core
//   CHROMIUM      Chromium executable (default /usr/bin/chromium)
//
// The browser's requests carry X-Forwarded-For with an outside address, which the proxies
// keep and append to: orvo treats the browser as an outside client that needs the log-in.

import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

function need(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`FAIL setup: environment variable ${name} is not set`);
    process.exit(2);
  }
  return v;
}

const proxies = JSON.parse(need('ORVO_PROXIES'));
const user = need('ORVO_USER');
const pass = need('ORVO_PASS');
const shots = need('ORVO_SHOTS');
const {chromium} = createRequire(path.join(need('ORVO_WEB'), 'package.json'))('playwright-core');
fs.mkdirSync(shots, {recursive: true});

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});

// Logs in through `base`; resolves with a note, rejects with what the page showed.
async function logIn(page, base) {
  await page.goto(base + '/');
  await page.waitForURL(/\/login\.html$/);
  await page.locator('#login-type option').first().waitFor({state: 'attached'});
  const method =
      await page.locator('#login-type option')
          .evaluateAll(
              (opts) => (opts.find((o) => o.value === 'password' || o.textContent === 'password') ||
                         {}).value);
  if (method === undefined) throw new Error('no password method on the log-in page');
  await page.selectOption('#login-type', method);
  await page.locator('#login-fields input:not([type=password])').first().fill(user);
  await page.locator('#login-fields input[type=password]').first().fill(pass);
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/login');
  await page.locator('#login-btn').click();
  const reply = await answer;
  if (reply.status() !== 200) {
    const toast = await page.locator('.toast-box').innerText().catch(() => '');
    throw new Error(`POST /api/login answered ${reply.status()}; the page shows "${toast}"`);
  }
  await page.waitForURL(/\/index\.html\?time=/);
  await page.locator('#overview-list li.row').first().waitFor();
  const cookies = await page.context().cookies(base);
  if (!cookies.some((c) => c.name === 't' && c.value)) throw new Error('no cookie t after log-in');
  return 'overview shown';
}

let failed = 0;
for (const [i, proxy] of proxies.entries()) {
  const context = await browser.newContext({
    viewport: {width: 390, height: 844},
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    locale: 'zh-CN',
    extraHTTPHeaders: {'X-Forwarded-For': '203.0.113.7'},
  });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  try {
    const note = await logIn(page, proxy.url);
    console.log(`ok   log-in through nginx (${proxy.name}, ${proxy.url}) — ${note}`);
  } catch (err) {
    failed++;
    console.log(`FAIL log-in through nginx (${proxy.name}, ${proxy.url}): ${
        String(err && err.message).split('\n')[0]}`);
  }
  await page.screenshot({path: path.join(shots, `proxy-${i + 1}.png`)}).catch(() => {});
  await context.close();
}
await browser.close();
console.log(
    failed ? `${failed} of ${proxies.length} proxies failed` :
             `all ${proxies.length} proxies passed; screenshots in ${shots}`);
process.exit(failed ? 1 : 0);
