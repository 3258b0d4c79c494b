// What the browser tests share: their settings from the environment and headless Chromium at
// phone size.
//
// Environment:
//   ORVO_WEB     the folder with package.json whose node_modules holds playwright-core
//   CHROMIUM     Chromium executable (default /usr/bin/chromium)
//   TZ           the browser's time zone, when set

import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';

// The environment variable `name`; ends the test when it is not set.
export function need(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`FAIL setup: environment variable ${name} is not set`);
    process.exit(2);
  }
  return v;
}

// A 360x780 touch-screen Chromium on its own profile folder; every request carries `headers`.
export async function launchPhone(profile, headers) {
  const {chromium} = createRequire(path.join(need('ORVO_WEB'), 'package.json'))('playwright-core');
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'
    ],
    viewport: {width: 360, height: 780},
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    locale: 'zh-CN',
    // Pages show times as the server writes them, in its zone: the browser keeps the same one.
    ...(process.env.TZ ? {timezoneId: process.env.TZ} : {}),
    extraHTTPHeaders: headers,
  });
}

// Checks run one after another on `page` (or on the page a function of no arguments gives, for
// scripts that switch pages): `check(name, fn)` runs `fn` unless an earlier check failed, then
// prints "ok   <name>" or "FAIL <name>: <first line of the failure> (at <the page's address>)";
// `failed()` tells whether one did.
export function checks(page) {
  const current = typeof page === 'function' ? page : () => page;
  let failed = false;
  return {
    async check(name, fn) {
      if (failed) return;
      try {
        await fn();
        console.log(`ok   ${name}`);
      } catch (err) {
        failed = true;
        console.log(
            `FAIL ${name}: ${String(err && err.message).split('\n')[0]} (at ${current().url()})`);
      }
    },
    failed: () => failed,
  };
}

// Fails the running check with `message` unless `cond` holds.
export function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// Logs `page` in at `base` with `login` ({type, user, pass, ...}: the method and its fields) and
// waits for the overview.
export async function logIn(page, base, login) {
  await page.goto(base + '/login.html');
  await page.locator('#login-type option').first().waitFor({state: 'attached'});
  const method =
      await page.locator('#login-type option')
          .evaluateAll(
              (opts, t) => (opts.find((o) => o.textContent === t || o.value === t) || {}).value,
              String(login.type));
  if (method === undefined) throw new Error(`no log-in method "${login.type}"`);
  await page.selectOption('#login-type', method);
  for (const [key, value] of Object.entries(login)) {
    if (key === 'type') continue;
    const input = key === 'user' ?
        page.locator('#login-fields input:not([type=password])').first() :
        key === 'pass' ? page.locator('#login-fields input[type=password]').first() :
                         page.locator(`#login-fields input[name="${key}"]`);
    await input.fill(String(value));
  }
  await page.locator('#login-btn').click();
  await page.waitForURL(/\/index\.html/);
}

// The bytes over the wire (headers included) of each request of the page of `cdp`, by URL, as
// they finish (or fail); the caller clears the map to start a count afresh.
export async function wireBytes(cdp) {
  await cdp.send('Network.enable');
  const received = new Map();
  const urls = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  const finished = (e) => {
    const url = urls.get(e.requestId) || e.requestId;
    received.set(url, (received.get(url) || 0) + (e.encodedDataLength || 0));
  };
  cdp.on('Network.loadingFinished', finished);
  cdp.on('Network.loadingFailed', finished);
  return received;
}

// The `n` largest of `received` (wireBytes) as "<path> <bytes>" texts.
export function largest(received, n) {
  return [...received.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, n)
      .map(([url, bytes]) => `${new URL(url).pathname} ${bytes}`);
}

// A phone-size browser of an outside client behind a proxy, signed in at `base` with `token`
// (cookie "t"), in a profile of its own: {context, page, errors (the page's script errors),
// profile}; `closed` ends it and removes the profile.
export async function signedIn(base, token) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));
  const context = await launchPhone(profile, {'X-Forwarded-For': '203.0.113.7'});
  await context.addCookies([{name: 't', value: token, url: base}]);
  context.setDefaultTimeout(20000);
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return {context, page, errors, profile};
}
export async function closed(b) {
  await b.context.close();
  fs.rmSync(b.profile, {recursive: true, force: true});
}

// Fails the running check unless `page` fits a 360-pixel-wide phone.
export async function fitsThePhone(page) {
  expect(
      await page.evaluate(() => document.scrollingElement.scrollWidth <= 360),
      'the page is wider than the phone');
}
