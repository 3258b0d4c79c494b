// Browser test of the visit log and the trip list at phone size: the device page shows the visit
// the service proposed from a battery refill, the ranger confirms it through the form (which the
// refill fills in part) and records another visit by hand; the trip list of a month ahead shows
// the station with what to bring, and prints to an A4 PDF whose first page, turned into an image
// (pdftoppm), has its margins blank and its text in place. Prints one line per check and saves
// screenshots and the PDF; exits 0 when every check passed.
//
// Environment (besides browser.mjs's):
//   ORVO_URL        base address of orvo's HTTP service
//   ORVO_TOKEN      a token of the service for the user, the log-in cookie
//   ORVO_USER       the user the token stands for, as visits name who entered them
//   ORVO_DEVICE     row id of the camera whose refill was proposed
//   ORVO_TRIP_DATE  the trip's date, YYYYMMDD
//   ORVO_SHOTS      folder for the screenshots and the PDF

import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {checks, closed, expect, fitsThePhone, need, signedIn} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const user = need('ORVO_USER');
const deviceId = need('ORVO_DEVICE');
const tripDate = need('ORVO_TRIP_DATE');
const shots = need('ORVO_SHOTS');
fs.mkdirSync(shots, {recursive: true});


// From an outside client through a proxy, signed in as the log-in leaves a browser: cookie "t".
const browser = await signedIn(base, need('ORVO_TOKEN'));
const page = browser.page;
const {check, failed} = checks(page);
const pageErrors = browser.errors;
const shot = (name) => page.screenshot({path: path.join(shots, name), fullPage: true});
const visits = page.locator('#visit-list li.visit');

await check('the device page shows the proposed visit under the calendar', async () => {
  await page.goto(base + '/device.html?id=' + deviceId);
  await page.locator('.tabs button[data-tab=calendar]').click();
  await visits.first().waitFor();
  expect(await visits.count() === 1, 'one visit');
  const text = await visits.first().innerText();
  expect(text.includes('推测') && text.includes('电池'), 'proposal: ' + text);
  await fitsThePhone(page);
  await shot('visits-proposed.png');
});

await check('confirming fills the form from the refill and keeps the ranger', async () => {
  await visits.first().locator('button.confirm').click();
  const form = page.locator('#visit-form');
  await form.waitFor();
  expect(
      await form.locator('[name=batteries_replaced]').inputValue() === '1',
      'batteries replaced filled in');
  await form.locator('[name=crew]').fill('张三');
  await form.locator('[name=battery_pct]').fill('31');
  await form.locator('[name=working_departure]').selectOption('1');
  await fitsThePhone(page);
  await shot('visits-form.png');
  await page.locator('#visit-save').click();
  await form.waitFor({state: 'hidden'});
  await page.locator('#visit-list li.vs-confirmed').waitFor();
  const text = await visits.first().innerText();
  expect(
      text.includes('已确认') && text.includes('张三') && text.includes(user),
      'confirmed: ' + text);
  expect(await visits.first().locator('button.confirm').count() === 0, 'no second confirm');
});

await check('a visit recorded by hand joins the history', async () => {
  await page.locator('#visit-new').click();
  const form = page.locator('#visit-form');
  await form.locator('[name=purpose]').selectOption('retrieve');
  await form.locator('[name=sd_pct]').fill('150');
  await page.locator('#visit-save').click();
  await page.locator('.toast-box', {hasText: '0到100'}).waitFor();  // a percentage over 100
  expect(await form.isVisible(), 'the form stays open after a refusal');
  await form.locator('[name=sd_pct]').fill('64');
  await form.locator('[name=notes]').fill('回收相机');
  await page.locator('#visit-save').click();
  await form.waitFor({state: 'hidden'});
  await page.waitForFunction(() => document.querySelectorAll('#visit-list li.visit').length === 2);
  const text = await visits.first().innerText();
  expect(text.includes('回收') && text.includes('64%'), 'newest first: ' + text);
  await fitsThePhone(page);
  await shot('visits-history.png');
});

await check('the trip list shows the station with what to bring', async () => {
  await page.goto(base + '/network.html?network=n1');
  const href = await page.locator('#btn-trip').getAttribute('href');
  expect(href && href.includes('trip.html'), 'trip link: ' + href);
  await page.goto(base + '/trip.html?network=n1&date=' + tripDate);
  const stop = page.locator('.trip-stop').first();
  await stop.waitFor();
  const text = await stop.innerText();
  expect(
      text.includes('站500') && text.includes('电池 1 组') && text.includes('SD卡 1 张'),
      'station block: ' + text);
  expect(
      text.includes('相机503') && text.includes('相机504') && !text.includes('相机501'),
      'devices: ' + text);
  await fitsThePhone(page);
  await shot('trip.png');
});

await check('the trip list prints to A4 with its text inside the margins', async () => {
  const pdf = path.join(shots, 'trip.pdf');
  await page.pdf({path: pdf, format: 'A4', preferCSSPageSize: true});
  const prefix = path.join(shots, 'trip-page1');
  execFileSync('pdftoppm', ['-f', '1', '-l', '1', '-r', '50', '-gray', '-singlefile', pdf, prefix]);
  // A binary PGM: "P5 <width> <height> <max>" and one byte per pixel.
  const img = fs.readFileSync(prefix + '.pgm');
  const head = img.subarray(0, 40).toString('latin1').match(/^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  expect(head, 'a PGM image');
  const [w, h] = [Number(head[1]), Number(head[2])];
  const px = img.subarray(head[0].length);
  expect(Math.abs(h / w - 297 / 210) < 0.01, `A4 proportions: ${w}x${h}`);
  const dark = (x, y) => px[y * w + x] < 128;
  const margin = Math.floor(w * 10 / 210);  // 10 mm of the 12 mm margin
  let ink = 0, outside = 0, top = 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (!dark(x, y)) continue;
      ink++;
      if (x < margin || x >= w - margin || y < margin || y >= h - margin) outside++;
      if (y < h / 5) top++;
    }
  }
  expect(outside === 0, `${outside} dark pixels in the margins`);
  expect(ink > w * h / 500, `too little ink: ${ink} of ${w * h}`);
  expect(ink < w * h / 5, `too much ink (a dark background?): ${ink} of ${w * h}`);
  expect(top > 0, 'nothing at the top of the page (title and first station)');
  const text = execFileSync('pdftotext', ['-f', '1', '-l', '1', pdf, '-']).toString();
  expect(
      text.includes('站500') && !text.includes('Zivari'),
      'the first page holds the station block and no page header: ' + text.slice(0, 200));
});

await check('no script errors', async () => {
  expect(pageErrors.length === 0, pageErrors.join('; '));
});

await closed(browser);
process.exit(failed() ? 1 : 0);
