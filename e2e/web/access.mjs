// Browser test of role bindings at phone size: a viewer of one network sees only that network
// in the overview, and its station's page has neither the ignore (eye) button nor the remote
// commands; an administrator of the network has both; the other network's station page shows
// nothing of it to the viewer; an administrator of every network binds a user on the
// administration page and finds the change in the audit log there. Prints one line per check and saves a screenshot of each page
// state; exits 0 when every check passed.
//
// Environment (besides browser.mjs's):
//   ORVO_URL            base address of orvo's HTTP service
//   ORVO_VIEWER         a token of the service for the viewer of N1, the log-in cookie
//   ORVO_ADMIN          a token for the administrator of N1
//   ORVO_ROOT           a token for an administrator of every network
//   ORVO_STATION        row id of N1's station
//   ORVO_OTHER_STATION  row id of N2's station
//   ORVO_SHOTS          folder for the screenshots

import fs from 'node:fs';
import path from 'node:path';

import {checks, closed, expect, fitsThePhone, need, signedIn} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const station = need('ORVO_STATION');
const other = need('ORVO_OTHER_STATION');
const shots = need('ORVO_SHOTS');
fs.mkdirSync(shots, {recursive: true});

let page = null;  // the page of the browser the checks run in
const {check, failed} = checks(() => page);

const shot = (name) => page.screenshot({path: path.join(shots, name)});

// The device page of `id` once its head (and the access hook after it) has run.
async function devicePage(id) {
  await page.goto(base + '/device.html?id=' + id);
  await page.locator('body[data-access]').waitFor({state: 'attached'});
}
const visible = (selector) => page.locator(selector).isVisible();
// Whether the page's style leaves `selector` out whatever tab is shown.
const styledOut = (selector) =>
    page.locator(selector).evaluate((el) => getComputedStyle(el).display === 'none');

const viewer = await signedIn(base, need('ORVO_VIEWER'));
page = viewer.page;

await check('the viewer\'s overview lists only their network', async () => {
  await page.goto(base + '/index.html');
  await page.locator('#overview-list li.row').first().waitFor();
  const text = await page.locator('#overview-list').innerText();
  expect(text.includes('一号保护区'), 'N1 is listed: ' + text);
  expect(!text.includes('保密保护区'), 'N2 is not listed: ' + text);
  expect(!(await visible('#btn-access')), 'no administration link');
  await shot('access-viewer-overview.png');
});

await check('the viewer has no ignore button and no commands on the station', async () => {
  await devicePage(station);
  await page.locator('#info li').first().waitFor();
  expect(!(await visible('#btn-eye')), 'the eye button is hidden');
  expect(!(await visible('[data-tab=commands]')), 'the commands tab is hidden');
  expect(await page.locator('.alias-row .more').count() === 0, 'the alias is not editable');
  expect(await styledOut('#visit-new'), 'no visit can be recorded');
  await shot('access-viewer-station.png');
});

await check('the other network\'s station shows nothing to the viewer', async () => {
  await page.goto(base + '/device.html?id=' + other);
  await page.waitForTimeout(1000);
  const title = await page.locator('#dev-title').innerText();
  expect(!title.includes('7201'), 'no title of the other station: ' + title);
  expect(!(await page.locator('body').innerText()).includes('N2'), 'the other network is not named');
  await shot('access-viewer-other.png');
});

await check('no script errors for the viewer',
            async () => expect(viewer.errors.length === 0, viewer.errors.join('; ')));
await closed(viewer);

const admin = await signedIn(base, need('ORVO_ADMIN'));
page = admin.page;
await check('the administrator of the network has both', async () => {
  await devicePage(station);
  await page.locator('#btn-eye').waitFor();
  expect(await visible('[data-tab=commands]'), 'the commands tab is shown');
  expect(await page.locator('.alias-row .more').count() === 1, 'the alias is editable');
  expect(!(await styledOut('#visit-new')), 'a visit can be recorded');
  await shot('access-admin-station.png');
});
await check('no script errors for the administrator',
            async () => expect(admin.errors.length === 0, admin.errors.join('; ')));
await closed(admin);

const root = await signedIn(base, need('ORVO_ROOT'));
page = root.page;
await check('an administrator of every network binds a user on the administration page', async () => {
  await page.goto(base + '/index.html');
  await page.locator('#btn-access').waitFor();
  await page.locator('#btn-access').click();
  await page.locator('#binding-list li.sub').first().waitFor();
  expect((await page.locator('#binding-list').innerText()).includes('13900000001'), 'the viewer is listed');
  await page.locator('#b-user').fill('ranger9');
  await page.locator('#b-network').selectOption('N1');
  await page.locator('#b-role').selectOption('ranger');
  await page.locator('#b-add').click();
  await page.locator('#binding-list li.sub[data-user=ranger9]').waitFor();
  const row = await page.locator('#binding-list li.sub[data-user=ranger9]').innerText();
  expect(row.includes('N1') && row.includes('ranger'), 'the new binding: ' + row);
  await page.locator('#audit-list li.sub', {hasText: 'ranger9 N1 ranger'}).waitFor();
  await fitsThePhone(page);
  await shot('access-admin-page.png');
});
await check('no script errors for the administrator of every network',
            async () => expect(root.errors.length === 0, root.errors.join('; ')));
await closed(root);
process.exit(failed() ? 1 : 0);
