// The networks overview on a phone's slow link: headless Chromium with the link throttled
// (Chromium's network emulation: 400 kbit/s each way, 400 ms latency), logged in, loads the
// overview with an empty cache (first view) and then once more (repeat view). Each view counts
// the bytes that came over the wire (headers included) and the time from the start of the
// navigation until the page is ready: the overview list drawn, the icon font loaded and the
// load event passed. Prints the figures and the largest transfers; exits 0 when both views
// meet their goals.
//
// Environment: ORVO_URL and ORVO_LOGIN as for dashboard.mjs, and those of browser.mjs.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {largest, launchPhone, logIn, need, wireBytes} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const login = JSON.parse(need('ORVO_LOGIN'));

const LINK = {
  offline: false,
  latency: 400,
  downloadThroughput: 400e3 / 8,
  uploadThroughput: 400e3 / 8
};
const GOALS = {
  first: {bytes: 350e3, seconds: 6},
  repeat: {bytes: 30e3, seconds: 2},
};

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));
// An outside client through a proxy, as in dashboard.mjs: the API calls need the log-in cookie.
const context = await launchPhone(profile, {'X-Forwarded-For': '203.0.113.7'});
context.setDefaultTimeout(60000);
const page = context.pages()[0] || (await context.newPage());
const cdp = await context.newCDPSession(page);
// Bytes received per request of the current view, by URL.
const received = await wireBytes(cdp);
// Answers other than 2xx and 304 of the current view, for the message when it is not ready.
let failures = [];
cdp.on('Network.responseReceived', (e) => {
  const s = e.response.status;
  if (s >= 300 && s !== 304) failures.push(`${s} ${new URL(e.response.url).pathname}`);
});

// What the page's readiness depends on; runs in the page, and notes when the list was first
// seen drawn.
function pageState() {
  const font = [...document.fonts].find((f) => f.family.includes('bootstrap-icons'));
  const drawn = document.querySelector('#overview-list li.row') !== null;
  if (drawn && window.drawnAt === undefined) window.drawnAt = performance.now();
  return {document: document.readyState, font: font ? font.status : 'not declared', drawn};
}
const isReady = (s) => s.document === 'complete' && s.font === 'loaded' && s.drawn;

// One view of the overview: its bytes over the wire and the seconds until it is ready.
async function view() {
  received.clear();
  failures = [];
  await page.goto(base + '/index.html', {waitUntil: 'commit'});
  const ms = await page
                 .waitForFunction(
                     `(${isReady})((${pageState})()) && performance.now()`, null, {polling: 50})
                 .catch(async () => {
                   const now = await page.evaluate(pageState).catch(() => 'gone');
                   throw new Error(
                       `not ready at ${page.url()}: ${JSON.stringify(now)}; ` +
                       `failed: ${failures.join(', ') || 'none'}`);
                 });
  const seconds = (await ms.jsonValue()) / 1000;
  const drawn = (await page.evaluate(() => window.drawnAt)) / 1000;
  // Whatever the page still fetches belongs to the view as well.
  await page.waitForLoadState('networkidle');
  let bytes = 0;
  for (const n of received.values()) bytes += n;
  return {bytes, seconds, drawn, requests: received.size, largest: largest(received, 6)};
}

let status = 0;
try {
  await logIn(page, base, login);
  await cdp.send('Network.clearBrowserCache');
  await cdp.send('Network.emulateNetworkConditions', LINK);
  const figures = {first: await view(), repeat: await view()};
  for (const [name, f] of Object.entries(figures)) {
    const goal = GOALS[name];
    const ok = f.bytes < goal.bytes && f.seconds < goal.seconds;
    if (!ok) status = 1;
    console.log(
        `${ok ? 'ok  ' : 'FAIL'} ${name} view: ${f.bytes} bytes in ${f.requests} ` +
        `requests, ready after ${f.seconds.toFixed(2)} s, list drawn after ` +
        `${f.drawn.toFixed(2)} s (goal: under ${goal.bytes} ` +
        `bytes and ${goal.seconds} s); largest: ${f.largest.join(', ')}`);
  }
} catch (err) {
  status = 1;
  console.log(`FAIL slow link: ${String(err && err.message).split('\n')[0]}`);
} finally {
  await context.close();
  fs.rmSync(profile, {recursive: true, force: true});
}
process.exit(status);
