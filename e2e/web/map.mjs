// The map tab at phone size on a throttled link. Logged in, with an empty cache and the link
// throttled as Lighthouse's mobile profile does (150 ms round trip, 1.6 Mbit/s down, 750 kbit/s
// up), opens the overview's map (every network) and checks:
//   - it is drawn within 3 s of the navigation, and no request leaves this server (no tile is
//     fetched: none is configured);
//   - every placed device of /api/map is a marker of its state's colour, and each state agrees
//     with the network page's device tree (lost, problem, late, ok);
//   - the camera that the simulator moves (ORVO_MOVED, its SkavID) is the one flagged, its pin
//     shows the mark, and on a screenshot its pin has its state's colour;
//   - the legend's filter hides a state's markers and shows them again;
//   - a tap on a pin opens that device's page.
// Prints one line per check; exits 0 when all pass. Screenshots go to ORVO_SHOTS.
//
// Environment: ORVO_URL, ORVO_LOGIN, ORVO_SHOTS, ORVO_MOVED and those of browser.mjs.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {largest, launchPhone, logIn, need, wireBytes} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const login = JSON.parse(need('ORVO_LOGIN'));
const shots = need('ORVO_SHOTS');
const movedIdent = Number(need('ORVO_MOVED'));

const LINK = {
  offline: false,
  latency: 150,
  downloadThroughput: 1.6e6 / 8,
  uploadThroughput: 750e3 / 8
};
const GOAL_SECONDS = 3;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));
const context = await launchPhone(profile, {'X-Forwarded-For': '203.0.113.7'});
context.setDefaultTimeout(30000);
const page = context.pages()[0] || (await context.newPage());
const cdp = await context.newCDPSession(page);
const received = await wireBytes(cdp);
const requests = [];
page.on('request', (r) => requests.push(r.url()));

let status = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (err) {
    status = 1;
    console.log(`FAIL ${name}: ${String(err && err.message).split('\n')[0]}`);
  }
}
function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// The state the device tree's judgement gives a device record of /api/topology.
function treeState(d) {
  if (d.level >= 2) return 'lost';
  if ((d.errors || []).some((e) => e !== 'lost_contact')) return 'problem';
  return d.level === 1 ? 'late' : 'ok';
}

// "#rrggbb" as [r, g, b].
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

try {
  await logIn(page, base, login);
  await cdp.send('Network.clearBrowserCache');
  await cdp.send('Network.emulateNetworkConditions', LINK);
  requests.length = 0;
  received.clear();

  await check(`the map is drawn within ${GOAL_SECONDS} s on the throttled link`, async () => {
    const t0 = Date.now();
    await page.goto(base + '/index.html#map', {waitUntil: 'commit'});
    await page.waitForFunction(() => window.GeoMap && window.GeoMap.ready, null, {polling: 50});
    const seconds = (Date.now() - t0) / 1000;
    let bytes = 0;
    for (const n of received.values()) bytes += n;
    const map = [...received.entries()].find(([url]) => new URL(url).pathname === '/api/map');
    console.log(
        `     drawn after ${seconds.toFixed(2)} s, ${bytes} bytes in ${received.size} ` +
        `requests, /api/map ${map ? map[1] : '?'}; largest: ${largest(received, 6).join(', ')}`);
    expect(seconds < GOAL_SECONDS, `drawn after ${seconds.toFixed(2)} s`);
  });
  await page.waitForLoadState('networkidle');
  await cdp.send(
      'Network.emulateNetworkConditions',
      {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1});
  await page.screenshot({path: path.join(shots, 'map-overview.png')});

  await check('no request leaves this server: no tile without configured tiles', async () => {
    const outside = requests.filter((u) => !u.startsWith(base + '/') && !u.startsWith('data:'));
    expect(outside.length === 0, `requests elsewhere: ${outside.slice(0, 5).join(', ')}`);
    const tiles = requests.filter((u) => /\/\d+\/\d+\/\d+(\.\w+)?(\?|$)/.test(u));
    expect(tiles.length === 0, `tile requests: ${tiles.slice(0, 5).join(', ')}`);
  });

  const data = await page.evaluate(() => window.GeoMap.data);
  await check('every placed device is a marker of its state\'s colour', async () => {
    const drawn = await page.evaluate(
        () => window.GeoMap.clusters.getLayers().map((m) => ({
                                                       ident: m.device.ident,
                                                       state: m.device.state,
                                                       html: m.options.icon.options.html,
                                                     })));
    const colors = await page.evaluate(() => window.GeoMap.colors);
    expect(data.devices.length > 0, 'no placed device');
    expect(
        drawn.length === data.devices.length,
        `${drawn.length} markers for ${data.devices.length} placed devices`);
    const want = new Map(data.devices.map((d) => [d.ident, d.state]));
    for (const m of drawn) {
      expect(want.get(m.ident) === m.state, `${m.ident}: ${m.state}, not ${want.get(m.ident)}`);
      expect(m.html.includes('background:' + colors[m.state]), `${m.ident}: ${m.html}`);
    }
    const states = new Set(data.devices.map((d) => d.state));
    console.log(
        `     ${drawn.length} markers, ${data.unplaced.length} unplaced; states ` +
        [...states].join(', '));
    expect(states.has('ok') && states.has('problem'), 'the seeded faults show no problem');
  });

  await check('the states are the device tree\'s judgement', async () => {
    const byIdent = new Map(data.devices.concat(data.unplaced).map((d) => [d.ident, d]));
    const networks = [...new Set(data.devices.concat(data.unplaced).map((d) => d.network))];
    let compared = 0;
    for (const n of networks) {
      const topo = await page.evaluate(
          (n) => U.get(
              '/api/topology', {network: n, filter: 'station,camera,normal,lost,power,other'}),
          n);
      const walk = (list) => {
        for (const d of list) {
          const m = byIdent.get(d.skavid);
          if (m && m.state !== 'ignored') {
            expect(m.state === treeState(d), `${d.skavid}: map ${m.state}, tree ${treeState(d)}`);
            ++compared;
          }
          walk(d.children || []);
        }
      };
      walk(topo.tree);
      walk(topo.waif);
    }
    expect(compared > data.devices.length / 2, `only ${compared} devices compared`);
  });

  await check('the moved camera is flagged, its pin marked and of its colour', async () => {
    const flagged = data.devices.filter((d) => d.moved).map((d) => d.ident);
    expect(
        flagged.length === 1 && flagged[0] === movedIdent,
        `flagged ${flagged.join(',') || 'none'}, moved ${movedIdent}`);
    const moved = data.devices.find((d) => d.ident === movedIdent);
    await page.evaluate((id) => window.GeoMap.focus(id), movedIdent);
    const dot = page.locator(`.geo-dot[data-ident="${movedIdent}"]`);
    await dot.waitFor({state: 'visible'});
    await page.waitForTimeout(400);  // the zoom's animation
    expect(
        await dot.evaluate((el) => el.parentElement.classList.contains('geo-moved')),
        'the pin has no moved mark');
    await page.screenshot({path: path.join(shots, 'map-moved.png')});
    // The pixel at the pin's centre on a screenshot, decoded by the page itself.
    const box = await dot.boundingBox();
    const png = await page.screenshot({clip: box});
    const pixel = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width, c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [...g.getImageData(img.width >> 1, img.height >> 1, 1, 1).data].slice(0, 3);
    }, png.toString('base64'));
    const colors = await page.evaluate(() => window.GeoMap.colors);
    const want = rgb(colors[moved.state]);
    const off = Math.max(...want.map((v, i) => Math.abs(v - pixel[i])));
    expect(off <= 24, `pixel ${pixel} for ${moved.state} ${colors[moved.state]}`);
  });

  await check('a tap on a pin opens the device page', async () => {
    const moved = data.devices.find((d) => d.ident === movedIdent);
    await page.locator(`.geo-dot[data-ident="${movedIdent}"]`).tap();
    await page.waitForURL(new RegExp(`/device\\.html\\?id=${moved.id}$`));
  });

  await check('the legend filters by state', async () => {
    await page.goto(base + '/index.html#map');
    await page.waitForFunction(() => window.GeoMap && window.GeoMap.ready, null, {polling: 50});
    const all = await page.evaluate(() => window.GeoMap.visible.length);
    const ok = data.devices.filter((d) => d.state === 'ok').length;
    await page.locator('.geo-legend label[data-state="ok"]').tap();
    const without = await page.evaluate(() => window.GeoMap.visible.map((d) => d.state));
    expect(
        without.length === all - ok && !without.includes('ok'),
        `${without.length} shown of ${all} without the ${ok} ok ones`);
    await page.locator('.geo-legend label[data-state="ok"]').tap();
    expect((await page.evaluate(() => window.GeoMap.visible.length)) === all, 'not all back');
  });

  await check('a network\'s map shows its own devices only', async () => {
    const net = data.devices.find((d) => d.ident === movedIdent).network;
    await page.goto(base + '/network.html?network=' + encodeURIComponent(net) + '#map');
    await page.waitForFunction(() => window.GeoMap && window.GeoMap.ready, null, {polling: 50});
    const nets =
        await page.evaluate(() => [...new Set(window.GeoMap.data.devices.map((d) => d.network))]);
    expect(nets.length === 1 && nets[0] === net, `networks ${nets.join(', ')}`);
    await page.screenshot({path: path.join(shots, 'map-network.png')});
  });
} catch (err) {
  status = 1;
  console.log(`FAIL map: ${String(err && err.message).split('\n')[0]}`);
} finally {
  await context.close();
  fs.rmSync(profile, {recursive: true, force: true});
}
process.exit(status);
