// Browser test of the alert pages at phone size: the list shows an open alert with the cameras
// it names, the acknowledge action records the comment under the signed-in user, and the
// subscription page adds and removes a subscription. Prints one line per check and saves a
// screenshot of each page state; exits 0 when every check passed.
//
// Environment (besides browser.mjs's):
//   ORVO_URL     base address of orvo's HTTP service
//   ORVO_TOKEN   a token of the service for the user, the log-in cookie
//   ORVO_USER    the user the token stands for, as acknowledgements name it
//   ORVO_SHOTS   folder for the screenshots

import fs from 'node:fs';
import path from 'node:path';

import {checks, closed, expect, fitsThePhone, need, signedIn} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const user = need('ORVO_USER');
const shots = need('ORVO_SHOTS');
fs.mkdirSync(shots, {recursive: true});


// From an outside client through a proxy, signed in as the log-in leaves a browser: cookie "t".
const browser = await signedIn(base, need('ORVO_TOKEN'));
const page = browser.page;
const {check, failed} = checks(page);
const pageErrors = browser.errors;
const shot = (name) => page.screenshot({path: path.join(shots, name)});

await check('the list shows the open alert naming its cameras', async () => {
  await page.goto(base + '/alerts.html');
  await page.locator('li.alert').first().waitFor();
  expect(await page.locator('li.alert').count() === 1, 'one open alert');
  const text = await page.locator('li.alert').first().innerText();
  expect(text.includes('s77') && text.includes('c78、c79'), 'title and cameras: ' + text);
  await fitsThePhone(page);
  await shot('alerts-open.png');
});

await check('acknowledging records the comment under the signed-in user', async () => {
  await page.locator('li.alert button.ack').click();
  await page.locator('.dialog textarea').fill('巡护员已出发');
  await page.locator('.dialog-buttons button', {hasText: '确认'}).click();
  await page.locator('li.alert .al-ack').waitFor();
  const ack = await page.locator('li.alert .al-ack').innerText();
  expect(ack.includes(user) && ack.includes('巡护员已出发'), 'acknowledgement: ' + ack);
  expect(await page.locator('li.alert button.ack').count() === 0, 'no second acknowledge action');
  await page.locator('#states .chip', {hasText: '未确认'}).click();
  await page.locator('#alert-list li.empty').waitFor();
  await page.locator('#states .chip', {hasText: '全部'}).click();
  await page.locator('li.alert').first().waitFor();
  await shot('alerts-acked.png');
});

await check('a subscription is added and removed', async () => {
  await page.goto(base + '/subs.html');
  await page.locator('#sub-list li.empty').waitFor();
  await page.locator('#channel').selectOption('email');
  await page.locator('#target').fill('ranger@example.org');
  await page.locator('#networks').fill('N1');
  await page.locator('#kinds input[value=lost_contact]').check();
  await page.locator('#quiet-from').fill('22:00');
  await page.locator('#quiet-to').fill('07:00');
  await page.locator('#add-sub').click();
  await page.locator('li.sub').first().waitFor();
  const text = await page.locator('li.sub').first().innerText();
  expect(
      text.includes('ranger@example.org') && text.includes('失联') && text.includes('22:00'),
      'the subscription: ' + text);
  await fitsThePhone(page);
  await shot('subs.png');
  await page.locator('li.sub button.remove').click();
  await page.locator('#sub-list li.empty').waitFor();
});

await check('no script errors', async () => expect(pageErrors.length === 0, pageErrors.join('; ')));
await closed(browser);
process.exit(failed() ? 1 : 0);
