// Browser test of the deployment downloads on the network page at phone size: a reversed range
// offers none, the range chosen in the page goes into the three links, and each download holds
// what the seeded camera did: two deployments split at the visit, with the offline and the
// bad-card periods, the package descriptor naming the table, and the camera operation line with
// both periods. Prints one line per check and saves a screenshot; exits 0 when every check
// passed.
//
// Environment (besides browser.mjs's):
//   ORVO_URL      base address of orvo's HTTP service
//   ORVO_TOKEN    a token of the service, the log-in cookie
//   ORVO_SHOTS    folder for the screenshots
//   DEP_FROM, DEP_TO  the range to choose (YYYY-MM-DD)
//   DEP_VISIT     the day of the visit that splits the deployments (YYYY-MM-DD)
//   DEP_PROBLEMS  the offline and bad-card periods: from,to,from,to (YYYY-MM-DD)

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {checks, expect, launchPhone, need} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const shots = need('ORVO_SHOTS');
const from = need('DEP_FROM'), to = need('DEP_TO'), visit = need('DEP_VISIT');
const [off1, off2, sd1, sd2] = need('DEP_PROBLEMS').split(',');
fs.mkdirSync(shots, {recursive: true});
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));

const compact = (day) => day.replaceAll('-', '');

const context = await launchPhone(profile, {'X-Forwarded-For': '203.0.113.7'});
await context.addCookies([{name: 't', value: need('ORVO_TOKEN'), url: base}]);
context.setDefaultTimeout(20000);
const page = context.pages()[0] || (await context.newPage());
const {check, failed} = checks(page);

// The text of the file that a click on `selector` downloads.
async function download(selector) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return {name: file.suggestedFilename(), text: fs.readFileSync(await file.path(), 'utf8')};
}

await check('the network page offers the downloads for the chosen range', async () => {
  await page.goto(base + '/network.html?network=n1');
  await page.locator('#dep-csv').waitFor();
  // A reversed range offers no download until it is set right.
  await page.fill('#dep-from', to);
  await page.fill('#dep-to', from);
  expect(
      await page.locator('#dep-csv').getAttribute('href') === null, 'a link for a reversed range');
  expect(await page.locator('#dep-range-error').isVisible(), 'no word on the reversed range');
  await page.fill('#dep-from', from);
  await page.fill('#dep-to', to);
  const href = await page.locator('#dep-camop').getAttribute('href');
  expect(href === `/api/network/camop/n1.csv?from=${compact(from)}&to=${compact(to)}`, href);
  expect(!(await page.locator('#dep-range-error').isVisible()), 'the range is refused');
  await page.locator('#deployment-exports').scrollIntoViewIfNeeded();
  expect(
      await page.evaluate(() => document.scrollingElement.scrollWidth <= 360),
      'the page is wider than the phone');
  await page.screenshot({path: path.join(shots, 'network-deployment-exports.png')});
});

await check(
    'deployments.csv: two deployments split at the visit, each with its period', async () => {
      const {name, text} = await download('#dep-csv');
      expect(name === 'deployments.csv', name);
      const lines = text.trim().split('\r\n');
      expect(
          lines[0].startsWith('deploymentID,locationID,locationName,latitude,longitude'), lines[0]);
      expect(lines.length === 3, text);
      expect(
          lines[1].startsWith(`501-${compact(from)},500,North ridge,30.250000,120.500000`),
          lines[1]);
      expect(lines[1].endsWith(`not working: ${off1}/${off2} (no heartbeat)`), lines[1]);
      expect(lines[2].startsWith(`501-${compact(visit)},500,North ridge,`), lines[2]);
      expect(lines[2].includes(`${visit}T10:00:00+08:00`), lines[2]);
      expect(lines[2].endsWith(`not working: ${sd1}/${sd2} (SD card error)`), lines[2]);
    });

await check('datapackage.json names the deployments table', async () => {
  const {name, text} = await download('#dep-pkg');
  expect(name === 'datapackage.json', name);
  const pkg = JSON.parse(text);
  expect(pkg.resources.length === 1 && pkg.resources[0].path === 'deployments.csv', text);
  expect(pkg.temporal.start === from && pkg.temporal.end === to, JSON.stringify(pkg.temporal));
});

await check('the camera operation table holds both periods', async () => {
  const {text} = await download('#dep-camop');
  expect(
      text ===
          'Station,Camera,Setup_date,Retrieval_date,Problem1_from,Problem1_to,' +
              'Problem2_from,Problem2_to\r\n' +
              `500,501,${from},${to},${off1},${off2},${sd1},${sd2}\r\n`,
      text);
});

await context.close();
fs.rmSync(profile, {recursive: true, force: true});
process.exit(failed() ? 1 : 0);
