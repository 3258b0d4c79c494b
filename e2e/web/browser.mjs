// What the browser tests share: their settings from the environment and headless Chromium at
// phone size.
//
// Environment:
//   ORVO_WEB     the folder with package.json whose node_modules holds playwright-core
//   CHROMIUM     Chromium executable (default /usr/bin/chromium)
//   TZ           the browser's time zone, when set

import {createRequire} from 'node:module';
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

// Checks run one after another on `page`: `check(name, fn)` runs `fn` unless an earlier check
// failed, then prints "ok   <name>" or "FAIL <name>: <first line of the failure> (at <the page's
// address>)"; `failed()` tells whether one did.
export function checks(page) {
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
            `FAIL ${name}: ${String(err && err.message).split('\n')[0]} (at ${page.url()})`);
      }
    },
    failed: () => failed,
  };
}

// Fails the running check with `message` unless `cond` holds.
export function expect(cond, message) {
  if (!cond) throw new Error(message);
}
