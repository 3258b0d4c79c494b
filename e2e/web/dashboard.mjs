// Browser test of the dashboard: drives headless Chromium through every page against a running
// orvo whose database holds collected devices, prints one line per check, and saves a
// phone-size screenshot of each page state. Exits 0 when every check passed.
//
// Environment:
//   ORVO_URL     base address of orvo's HTTP service, e.g. http://127.0.0.1:34567
//   ORVO_LOGIN   JSON: "type" names the log-in method as the selector shows it (or its id);
//                "user" fills the method's first non-password field, "pass" its password
//                field, and any other key fills the field of that name
//   ORVO_SHOTS   folder for the 360x780 screenshots (and one at 320x640)
//   ORVO_WEB     the folder with package.json whose node_modules holds playwright-core
//   CHROMIUM     Chromium executable (default /usr/bin/chromium)
//
// The browser's requests carry X-Forwarded-For with an outside address, so orvo treats them as
// coming from an untrusted client through a proxy: every API call needs the log-in cookie.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {launchPhone, need} from './browser.mjs';

const base = need('ORVO_URL').replace(/\/+$/, '');
const login = JSON.parse(need('ORVO_LOGIN'));
const shots = need('ORVO_SHOTS');
const OUTSIDE_CLIENT = '203.0.113.7';
const WAIT = 20000;

fs.mkdirSync(shots, {recursive: true});
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));

let passed = 0;
class CheckFailed extends Error {}

function expect(cond, message) {
  if (!cond) throw new CheckFailed(message);
}

// Runs one named check; the first failure ends the run.
async function check(name, fn) {
  try {
    const note = await fn();
    passed++;
    console.log(`ok   ${name}${note ? ' — ' + note : ''}`);
  } catch (err) {
    // Playwright's messages end with a call log; its first line says what timed out.
    console.log(`FAIL ${name}: ${String(err && err.message).split('\n')[0]}`);
    throw err;
  }
}

const context = await launchPhone(profile, {'X-Forwarded-For': OUTSIDE_CLIENT});
context.setDefaultTimeout(WAIT);
const page = context.pages()[0] || (await context.newPage());
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));

async function shot(name) {
  await page.evaluate(() => document.fonts && document.fonts.ready);
  await page.screenshot({path: path.join(shots, name)});
}

const text = (sel) => page.locator(sel).first().innerText();
const count = (sel) => page.locator(sel).count();
const pathOf = () => new URL(page.url()).pathname;

// The value of the information-list row whose label is `label`.
async function infoValue(container, label) {
  const row = page.locator(`${container} li.row`).filter({
    has: page.locator('.lbl', {hasText: new RegExp(`^${label}$`)}),
  });
  return row.first().locator('.val').innerText();
}

// The drawn chart's day labels and value axes, each axis checked for round ticks: a step of
// 1, 2 or 5 times a power of ten, and ends that are whole steps.
async function drawnChart() {
  // The screenshot shows the lines whole: their drawing animation has ended.
  await page.waitForFunction(
      () => echarts.getInstanceByDom(document.getElementById('chart'))
                .getZr()
                .animation.isFinished());
  const chart = await page.evaluate(() => {
    const option = echarts.getInstanceByDom(document.getElementById('chart')).getOption();
    return {
      days: (option.xAxis[0].data || []).length,
      axes: option.yAxis.map((a) => ({min: a.min, max: a.max, step: a.interval}))
    };
  });
  for (const {min, max, step} of chart.axes) {
    if (step === undefined) continue;  // no data: the library's own axis
    const mantissa = step / Math.pow(10, Math.floor(Math.log10(step)));
    const whole = (v) => Math.abs(v / step - Math.round(v / step)) < 1e-6;
    expect(
        [1, 2, 5].some((m) => Math.abs(mantissa - m) < 1e-6) && whole(min) && whole(max),
        `axis ${min}..${max} by ${step} has no round ticks`);
  }
  return chart;
}

// The types of the drawn chart's series, with "smooth" or "step" where a line has it.
async function seriesKinds(id) {
  return page.evaluate((el) => {
    const option = echarts.getInstanceByDom(document.getElementById(el)).getOption();
    const kind = (s) => (s.smooth ? '/smooth' : s.step ? '/step' : '');
    return option.series.map((s) => s.type + (s.type === 'line' ? kind(s) : ''));
  }, id);
}

// Aliases in the device tree that the page does not show whole, and how deep the tree goes.
async function cutAliases(container) {
  return page.evaluate((sel) => {
    const cut = [];
    let depth = 0;
    for (const alias of document.querySelectorAll(`${sel} a.dev .dev-alias`)) {
      let level = 0;
      for (let el = alias; el; el = el.parentElement.closest('ul.dtree')) level++;
      depth = Math.max(depth, level - 1);
      const box = alias.getBoundingClientRect();
      if (alias.scrollWidth > alias.clientWidth + 1 ||
          box.right > document.documentElement.clientWidth) {
        cut.push(`"${alias.textContent}" at level ${level - 1}`);
      }
    }
    return {cut, depth};
  }, container);
}

// Tabs that leave the tab bar or the screen, or whose label comes within 8 px of the edge of
// its tab.
async function tabsOutside() {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const bar = document.querySelector('.tabs').getBoundingClientRect();
    const bad = [];
    if (bar.left < 0 || bar.right > width) bad.push(`the tab bar spans ${bar.left}..${bar.right}`);
    for (const tab of document.querySelectorAll('.tabs [data-tab]')) {
      if (tab.hidden) continue;
      const box = tab.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(tab);
      const label = range.getBoundingClientRect();
      if (box.left < bar.left || box.right > bar.right || label.left - box.left < 8 ||
          box.right - label.right < 8) {
        bad.push(
            `${tab.textContent} ${Math.round(label.left)}..${Math.round(label.right)} ` +
            `in ${Math.round(box.left)}..${Math.round(box.right)} of ${width}`);
      }
    }
    return bad;
  });
}

async function waitForToast(textWanted) {
  await page.locator('.toast-box', {hasText: textWanted}).waitFor();
  await page.locator('.toast-layer').click();
  await page.locator('.toast-layer').waitFor({state: 'detached'});
}

let networkUrl = '';
let deviceUrl = '';
let skavid = '';

async function run() {
  await check('a page without the cookie leads to the log-in page', async () => {
    await page.goto(base + '/');
    await page.waitForURL(/\/login\.html$/);
    await page.locator('#login-type option').first().waitFor({state: 'attached'});
    expect((await count('#login-fields input')) > 0, 'no input fields for the first method');
  });

  await check('log-in form: methods, fields, code button', async () => {
    const methods = await page.locator('#login-type option').allInnerTexts();
    expect(methods.length > 0, 'no log-in methods');
    // A method with a code button asks for the mobile number before it sends anything.
    for (const m of await page.locator('#login-type option').all()) {
      await page.selectOption('#login-type', await m.getAttribute('value'));
      if ((await count('#login-fields .act-btn')) === 0) continue;
      await page.locator('#login-fields .act-btn').click();
      await waitForToast('请输入手机号');
      break;
    }
    const wanted =
        await page.locator('#login-type option')
            .evaluateAll(
                (opts, t) => (opts.find((o) => o.textContent === t || o.value === t) || {}).value,
                String(login.type));
    expect(wanted !== undefined, `no log-in method "${login.type}" among ${methods.join(', ')}`);
    await page.selectOption('#login-type', wanted);
    for (const [key, value] of Object.entries(login)) {
      if (key === 'type') continue;
      let input;
      if (key === 'user')
        input = page.locator('#login-fields input:not([type=password])').first();
      else if (key === 'pass')
        input = page.locator('#login-fields input[type=password]').first();
      else
        input = page.locator(`#login-fields input[name="${key}"]`);
      expect((await input.count()) > 0, `the method "${login.type}" has no field for "${key}"`);
      await input.fill(String(value));
    }
    await shot('01-login.png');
    return methods.join(', ');
  });

  await check('a refused log-in stays on the page and says why', async () => {
    const pass = page.locator('#login-fields input[type=password]').first();
    if (!login.pass || (await pass.count()) === 0) return 'skipped: no password field';
    await pass.fill(login.pass + '-wrong');
    await page.locator('#login-btn').click();
    const message = await page.locator('.toast-box').innerText();
    await page.locator('.toast-layer').click();
    expect(/\/login\.html$/.test(page.url()), `went to ${page.url()}`);
    await pass.fill(String(login.pass));
    return message;
  });

  await check('log-in leads to the overview', async () => {
    await page.locator('#login-btn').click();
    const refused = page.locator('.toast-box');
    await Promise.race(
        [page.waitForURL(/\/index\.html\?time=[A-Za-z0-9]{10}$/), refused.waitFor()]);
    expect(
        /\/index\.html/.test(page.url()),
        `log-in refused: ${await refused.innerText().catch(() => '')}`);
    const cookies = await context.cookies(base);
    expect(cookies.some((c) => c.name === 't' && c.value), 'no cookie t after log-in');
  });

  await check('overview list', async () => {
    await page.locator('#overview-list li.row').first().waitFor();
    const total = await infoValue('#overview-list', '网络总数');
    expect(/^\d+$/.test(total) && Number(total) > 0, `网络总数 is "${total}"`);
    const lost = await infoValue('#overview-list', '失联网络');
    expect(/^\d+$/.test(lost), `失联网络 is "${lost}"`);
    expect((await count('#overview-list li.row.link')) > 0, 'no network links');
    await shot('02-overview.png');
    return `网络总数 ${total}, 失联网络 ${lost}`;
  });

  await check('event panel 服务异常提醒 (n)', async () => {
    await page.locator('#events').waitFor();
    const n = await page.locator('#event-list li.event').count();
    expect(n > 0, 'no events listed');
    expect(
        (await text('#events-title')) === `服务异常提醒 (${n})`,
        `heading "${await text('#events-title')}"`);
    await page.locator('#events-head').click();
    const first = page.locator('#event-list li.event').first();
    await first.locator('.ev-title').waitFor({state: 'visible'});
    expect(
        /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(await first.locator('.ev-time').innerText()),
        'event time is not YYYY-MM-DD hh:mm:ss');
    expect((await first.locator('.ev-from').innerText()).startsWith('来源：'), 'no 来源： line');
    await first.click();
    await first.locator('.ev-detail').waitFor({state: 'visible'});
    await shot('03-events.png');
    return `${n} events`;
  });

  await check('networks pop-up', async () => {
    await page.locator('#overview-head').click();
    const links = page.locator('.sheet-layer.open .sheet-list a');
    await links.first().waitFor();
    const n = await links.count();
    await shot('04-networks.png');
    const href = await links.first().getAttribute('href');
    expect(/^\.\/network\.html\?network=/.test(href), `link ${href}`);
    await links.first().click();
    await page.waitForURL(/\/network\.html\?network=/);
    return `${n} networks`;
  });

  // Goes on with the network that holds the station with the most children (then the one with
  // the most devices), so that the tree, the waifs and the children's paging have data.
  await check('network page: summary, chips, tree', async () => {
    await page.locator('#summary li.row').first().waitFor();
    const best = await page.evaluate(async () => {
      const nets = (await U.get('/api/network')) || [];
      const most = (list) =>
          Math.max(0, ...list.map((d) => Math.max(d.count, most(d.children || []))));
      let top = null;
      for (const n of nets) {
        const t = await U.get(
            '/api/topology', {network: n.name, filter: 'station,camera,normal,lost,power,other'});
        const size = Number(t.types[0].value) + Number(t.types[1].value) + (t.waif || []).length;
        const children = most(t.tree);
        if (!top || children > top.children || (children === top.children && size > top.size)) {
          top = {name: n.name, size, children};
        }
      }
      return top;
    });
    expect(best && best.size > 0, 'no network has devices');
    await page.goto(`${base}/network.html?network=${encodeURIComponent(best.name)}`);
    networkUrl = page.url();
    await page.locator('#summary li.row').first().waitFor();
    expect((await text('#net-name')) !== '加载中…', 'no title');
    expect((await infoValue('#summary', '网络ID')) === best.name, 'summary without 网络ID');
    await page.locator('#type-chips .chip .cnt').first().filter({hasNotText: '-'}).waitFor();
    expect((await count('#type-chips .chip')) === 2, 'not two class chips');
    expect((await count('#status-chips .chip')) === 4, 'not four status chips');
    await page.locator('#tree ul.dtree, #tree .empty').first().waitFor();
    // The upload figure needs the average upload sizes, which a young instance reads within a
    // minute of the collector's first file-size run.
    const uploads = async () =>
        Number((await infoValue('#summary', '当天累计上传\\(KB\\)')).replace(/,/g, ''));
    for (const end = Date.now() + 150000; (await uploads()) === 0 && Date.now() < end;) {
      await page.waitForTimeout(2000);
      await page.reload();
      await page.locator('#tree ul.dtree, #tree .empty').first().waitFor();
    }
    const kb = await uploads();
    expect(kb > 0, 'the day\'s uploads stay 0 KB: the average upload sizes were never read');
    const aliases = await cutAliases('#tree');
    expect(aliases.depth >= 3, `the tree goes ${aliases.depth} levels deep, not three`);
    expect(aliases.cut.length === 0, `aliases cut: ${aliases.cut.join(', ')}`);
    await shot('05-network.png');
    await page.locator('#tree ul.dtree ul.dtree ul.dtree a.dev')
        .first()
        .evaluate((el) => el.scrollIntoView({block: 'center'}));
    await shot('05a-network-third-level.png');
    return `${best.name}, ${best.size} devices, ${kb} KB uploaded today`;
  });

  await check('chip toggle reloads with attribute1/attribute2', async () => {
    const chip = page.locator('#status-chips .chip[data-key=normal]');
    const wasOn = (await chip.getAttribute('aria-pressed')) === 'true';
    await chip.click();
    await page.waitForURL(/attribute1=.*attribute2=/);
    const q = new URL(page.url()).searchParams;
    const status = JSON.parse(q.get('attribute2'));
    expect(status.includes('normal') === !wasOn, `attribute2 ${q.get('attribute2')}`);
    expect(JSON.parse(q.get('attribute1')).length > 0, `attribute1 ${q.get('attribute1')}`);
    await page.locator('#status-chips .chip[data-key=normal] .cnt')
        .filter({hasNotText: '-'})
        .waitFor();
    expect(
        (await chip.getAttribute('aria-pressed')) === String(!wasOn), 'chip state did not follow');
    await page.locator('#tree ul.dtree a.dev').first().waitFor();
    networkUrl = page.url();
    const n = await count('#tree a.dev');
    await page.locator('#type-chips').evaluate((el) => {
      el.scrollIntoView();
      window.scrollBy(0, -64);
    });
    await shot('06-network-filtered.png');
    return `${n} devices in the tree`;
  });

  await check('the last chip of a group stays selected', async () => {
    const camera = page.locator('#type-chips .chip[data-key=camera]');
    if ((await camera.getAttribute('aria-pressed')) === 'true') {
      await camera.click();
      await page.waitForURL((u) => u.href !== networkUrl);
      await page.locator('#type-chips .chip[data-key=camera][aria-pressed=false]').waitFor();
    }
    const only = page.locator('#type-chips .chip.on');
    expect((await only.count()) === 1, 'not exactly one class chosen');
    const before = page.url();
    await only.click();
    await waitForToast('至少');
    expect(page.url() === before && (await only.count()) === 1, 'the last chip was deselected');
    await page.goto(networkUrl);
    await page.locator('#tree ul.dtree a.dev').first().waitFor();
  });

  await check('未组网设备 list', async () => {
    const title = await text('#waif-title');
    const m = /^未组网设备\((\d+)\)$/.exec(title);
    expect(m, `heading "${title}"`);
    await page.locator('#waif-head').click();
    await page.locator('#waifs:not(.collapsed) #waif-list > *').first().waitFor();
    const shown = await count('#waif-list > ul.dtree > li');
    expect(shown === Number(m[1]), `heading says ${m[1]}, list shows ${shown}`);
    await page.locator('#waif-head').scrollIntoViewIfNeeded();
    await shot('07-network-waifs.png');
    return `${shown} waifs`;
  });

  await check('network charts tab draws a chart', async () => {
    await page.locator('[data-tab=charts]').click();
    await page.locator('#chart-select option').first().waitFor({state: 'attached'});
    await page.locator('#chart[data-drawn="1"] canvas').first().waitFor();
    const box = await page.locator('#chart canvas').first().boundingBox();
    expect(box && box.width > 100 && box.height > 100, 'chart canvas too small');
    const {days} = await drawnChart();
    expect(days > 1, `the network chart shows ${days} days, not the stored ones`);
    // Devices lost on a day are counted: bars, not a smoothed curve through fractions.
    const kinds = await seriesKinds('chart');
    expect(kinds.length > 0 && kinds.every((k) => k === 'bar'), `series drawn as ${kinds}`);
    await shot('08-network-chart.png');
    return `${await page.locator('#chart-select option:checked').innerText()}, ${days} days, ` +
        kinds.join(' ');
  });

  await check('导出 downloads the device list as CSV', async () => {
    await page.locator('[data-tab=devices]').click();
    const button = page.locator('#btn-export');
    expect((await button.innerText()).includes('导出'), 'no 导出 button');
    await shot('05b-network-export.png');
    const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
    const file = await download.path();
    const body = fs.readFileSync(file, 'utf8');
    const lines = body.split('\r\n').filter((l) => l !== '');
    const header = 'ident,alias,type,category,parent,state,level,problems,last_report,battery,' +
        'free_disk_gb';
    expect(lines[0] === header, `header "${lines[0]}"`);
    expect(lines.length > 1, 'no device rows');
    expect(
        /^devices-.*\.csv$/.test(download.suggestedFilename()),
        `file name ${download.suggestedFilename()}`);
    return `${download.suggestedFilename()}, ${lines.length - 1} devices`;
  });

  await check('network due tab lists visits by the chosen days', async () => {
    await page.locator('[data-tab=due]').click();
    await page.locator('#due li.row').first().waitFor();
    const due = async () => page.evaluate(async (net) => {
      return U.get('/api/network/due/' + encodeURIComponent(net), {days: $('#due-days').val()});
    }, new URL(page.url()).searchParams.get('network'));
    const list = await due();
    expect(
        (await count('#due li.row')) === Math.max(1, list.length),
        `${await count('#due li.row')} lines for ${list.length} due devices`);
    await page.selectOption('#due-days', '90');
    await page.waitForFunction(
        () => $('#due-csv').attr('href').endsWith('days=90'), null, {timeout: WAIT});
    const longer = await due();
    expect(longer.length >= list.length, 'a longer horizon lists fewer devices');
    await page.waitForFunction(
        (n) => document.querySelectorAll('#due li.row').length === Math.max(1, n), longer.length);
    const outside = await tabsOutside();
    expect(outside.length === 0, `tabs: ${outside.join('; ')}`);
    await shot('09a-network-due.png');
    return `${list.length} due within 14 days, ${longer.length} within 90`;
  });

  await check('network anomalies tab names each rule', async () => {
    await page.locator('[data-tab=anomalies]').click();
    await page.locator('#anomalies li.row').first().waitFor();
    const list = await page.evaluate(async (net) => {
      return (await U.get('/api/network/anomalies/' + encodeURIComponent(net))) || [];
    }, new URL(page.url()).searchParams.get('network'));
    const lines = await page.locator('#anomalies li.row').allInnerTexts();
    expect(
        lines.length === Math.max(1, list.length), `${lines.length} lines, ${list.length} found`);
    // Among them a seeded clock, position or reboot fault (each network has some); each rule
    // under a name of its own rather than its key.
    const rules = new Set(list.map((a) => a.rule));
    expect(
        ['clock', 'moved', 'reboot'].some((r) => rules.has(r)),
        `no reading anomaly among ${[...rules]}`);
    const named = new Set();
    list.forEach((a, i) => {
      const label = lines[i].split('·')[0].replace(/\s+/g, ' ').trim();
      expect(!label.includes(a.rule), `line "${lines[i]}" shows the rule's key`);
      named.add(label.split(' ').pop());
    });
    expect(named.size === rules.size, `labels ${[...named]} for rules ${[...rules]}`);
    const outside = await tabsOutside();
    expect(outside.length === 0, `tabs: ${outside.join('; ')}`);
    await shot('09b-network-anomalies.png');
    return [...rules].join(' ') + ': ' + [...named].join(' ');
  });

  await check('network ignore tab', async () => {
    await page.locator('[data-tab=ignored]').click();
    await page.locator('#ignored > *').first().waitFor();
    await shot('09-network-ignored.png');
  });

  await check('device page: tabs and information', async () => {
    await page.locator('[data-tab=devices]').click();
    // The station with the most children.
    const station = await page.evaluate(() => {
      let top = null;
      for (const a of document.querySelectorAll('#tree a.dev')) {
        const b = a.querySelector('.badge');
        const n = b ? Number(b.textContent) : 0;
        if (b && (!top || n > top.n)) top = {href: a.getAttribute('href'), n};
      }
      return top;
    });
    expect(station, 'no station with children in the tree');
    await page.goto(new URL(station.href, page.url()).href);
    deviceUrl = page.url();
    await page.locator('#info li.row').first().waitFor();
    skavid = (await text('#dev-title')).replace(/^\D+/, '');
    expect(/^\d+$/.test(skavid), `title "${await text('#dev-title')}"`);
    expect(await page.locator('[data-tab=children]').isVisible(), 'no children tab for a station');
    expect((await infoValue('#info', '在线状态')).length > 0, 'no 在线状态');
    // A second-generation station reports millivolts; the page shows volts.
    const voltage = await infoValue('#info', '基站电压');
    const v = /^(\d+\.\d\d) V$/.exec(voltage);
    expect(v && Number(v[1]) > 5 && Number(v[1]) < 40, `基站电压 "${voltage}"`);
    const outside = await tabsOutside();
    expect(outside.length === 0, `tabs: ${outside.join('; ')}`);
    // A narrower phone: the tabs wrap rather than leave the screen.
    const size = page.viewportSize();
    await page.setViewportSize({width: 320, height: 640});
    const narrow = await tabsOutside();
    await shot('10a-device-320.png');
    await page.setViewportSize(size);
    expect(narrow.length === 0, `tabs at 320 px: ${narrow.join('; ')}`);
    expect(await page.locator('#btn-eye').isVisible(), 'no eye button');
    expect(new URL(deviceUrl).searchParams.get('attribute1') !== null, 'attribute1 not passed on');
    await shot('10-device.png');
    return `station ${skavid} with ${station.n} children, 基站电压 ${voltage}`;
  });

  await check('device charts tab draws a chart', async () => {
    await page.locator('[data-tab=charts]').click();
    await page.locator('#chart[data-drawn="1"] canvas').first().waitFor();
    const {days, axes} = await drawnChart();
    // The station's voltage in volts, as in its information list.
    expect(axes[0].min > 5 && axes[0].max < 40, `voltage axis ${axes[0].min}..${axes[0].max}`);
    // With a battery forecast, its fitted line is drawn on the battery chart.
    const fitted = await page.evaluate(async () => {
      const id = new URL(location.href).searchParams.get('id');
      return !!(await U.get('/api/device/forecast/' + encodeURIComponent(id))).battery;
    });
    if (fitted) {
      await page.waitForFunction(
          () => echarts.getInstanceByDom(document.getElementById('chart'))
                    .getOption()
                    .series.some((s) => s.name === '拟合'));
    }
    // The card chart: its days and the fitted line, dashed.
    await page.selectOption('#chart-select', 'sd');
    const card = await page.waitForFunction(() => {
      const chart = echarts.getInstanceByDom(document.getElementById('chart'));
      const series = chart && chart.getOption().series;
      if (!series || series.length !== 2 || series[1].name !== '拟合') return null;
      const fitted = series[1].data.filter((v) => v !== null && v !== undefined);
      return fitted.length && series[1].lineStyle.type === 'dashed' ?
          {days: series[0].data.length, fitted: fitted.length} :
          null;
    }, null, {timeout: WAIT});
    const {days: cardDays, fitted: cardFitted} = await card.jsonValue();
    expect(cardFitted > 1 && cardFitted <= cardDays, `card line over ${cardFitted} of ${cardDays}`);
    await shot('11b-device-card.png');
    // The forecast under the charts: the battery line and the history of swaps.
    await page.locator('#forecast li.row').first().waitFor();
    expect((await text('#forecast')).includes('电池'), 'no battery line in the forecast');
    expect((await text('#forecast')).includes('更换记录') ||
               (await page.locator('#forecast li.row').count()) > 3,
           'no swap history');
    await shot('11-device-chart.png');
    return `${days} days, axis ${axes[0].min}..${axes[0].max} V by ${axes[0].step}; card ` +
        `${cardDays} days, fitted over ${cardFitted}`;
  });

  await check('device calendar tab draws the days', async () => {
    await page.locator('[data-tab=calendar]').click();
    await page.locator('#calendar[data-drawn="1"] canvas').first().waitFor();
    const drawn = await page.evaluate(() => {
      const option = echarts.getInstanceByDom(document.getElementById('calendar')).getOption();
      const data = option.series[0].data;
      return {
        days: data.length,
        reported: data.filter((d) => d[1] > 0).length,
        range: option.calendar[0].range
      };
    });
    expect(drawn.days === 90, `${drawn.days} days drawn`);
    expect(drawn.reported > 0, 'no reported day');
    expect((await text('#cal-sum')).includes('上报'), 'no summary line');
    await shot('11b-device-calendar.png');
    return `${drawn.days} days, ${drawn.reported} reported, ${drawn.range.join('..')}`;
  });

  await check('children endless list', async () => {
    await page.locator('[data-tab=children]').click();
    await page.locator('#child-list > li').first().waitFor();
    const total = Number(await text('#child-total'));
    const end = page.locator('#children .upwarp-nodata', {hasText: '没有更多数据了'});
    let shown = await count('#child-list > li');
    expect(shown === Math.min(15, total), `first page shows ${shown} of ${total}`);
    while (shown < total) {
      await page.locator('#children').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.waitForFunction(
          (n) => document.querySelectorAll('#child-list > li').length > n, shown);
      shown = await count('#child-list > li');
    }
    await end.waitFor({state: 'visible'});
    expect(shown === total, `shows ${shown} of ${total}`);
    await page.locator('#children').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shot('12-device-children.png');
    return `${shown} children${total > 15 ? ', paged' : ''}`;
  });

  await check('remote commands reach the station through the hub', async () => {
    const tab = page.locator('[data-tab=commands]');
    expect(await tab.isVisible(), 'no remote-command tab for a station');
    await tab.click();
    await page.locator('#cmd-select option').first().waitFor({state: 'attached'});
    const run = async (label, args) => {
      await page.selectOption('#cmd-select', {label});
      for (const [name, value] of Object.entries(args)) {
        await page.locator(`#cmd-args input[name="${name}"]`).fill(value);
      }
      await page.locator('#cmd-send').click();
      await page.locator('#cmd-result li.row').first().waitFor();
    };
    await run('获取ROM版本', {});
    const rom = await infoValue('#cmd-result', 'ROM版本号');
    expect(rom === '3.2.1', `ROM版本号 "${rom}"`);
    await run('查询文件', {args: '/data/none.txt'});
    const found = await infoValue('#cmd-result', '查询结果');
    expect(found === '文件/data/none.txt不存在', `查询结果 "${found}"`);
    await shot('13-device-commands.png');
    return `ROM ${rom}; ${found}`;
  });

  await check('alias dialog sets the alias', async () => {
    await page.locator('[data-tab=info]').click();
    const alias = '测试别名' + Date.now() % 100000;
    await page.locator('#info li.alias-row').click();
    await page.locator('.dialog-layer.open .dialog-title', {hasText: '编辑别名'}).waitFor();
    await page.locator('#alias-input').fill(alias);
    await shot('14-alias-dialog.png');
    await Promise.all(
        [page.waitForEvent('load'), page.locator('.dialog-buttons button.primary').click()]);
    await page.waitForFunction(
        (a) => [...document.querySelectorAll('#info li.row')].some(
            (li) => li.querySelector('.lbl').textContent === '别名' &&
                li.querySelector('.val').textContent === a),
        alias);
    await shot('15-device-alias.png');
    return alias;
  });

  const eye = page.locator('#btn-eye');
  await check('eye button ignores the device', async () => {
    await eye.waitFor();
    expect((await eye.getAttribute('aria-pressed')) === 'false', 'device already ignored');
    await eye.click();
    const options = page.locator('.dialog-layer.open .until-opt');
    await options.first().waitFor();
    const offered = await options.allInnerTexts();
    expect(offered.join('|') === '1天|7天|30天|直到我手动恢复', `offered ${offered.join('|')}`);
    await shot('16a-eye-menu.png');
    const asked = Date.now();
    await Promise.all([
      page.waitForEvent('load'), page.locator('.toast-box', {hasText: '成功'}).waitFor(),
      options.filter({hasText: '1天'}).click()
    ]);
    await page.waitForFunction(() => document.querySelector('#btn-eye[aria-pressed=true]'));
    await shot('16-device-ignored.png');
    await page.goto(networkUrl);
    await page.locator('[data-tab=ignored]').click();
    const entry = page.locator('#ignored a.dev', {hasText: skavid});
    await entry.waitFor();
    // The end shown is a day after the click, to the minute (the page shows local time, as the
    // server does: both run in the test's zone).
    const shown = await entry.locator('.dev-until').innerText();
    const m = /忽略至 (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)/.exec(shown);
    expect(m, `end "${shown}"`);
    const end = new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5]).getTime();
    const dayLater = asked + 86400000;
    expect(Math.abs(end - dayLater) < 3 * 60000, `end "${shown}" is not a day after the click`);
    await shot('17-network-ignored-listed.png');
    return shown;
  });

  await check('eye button shows the device again', async () => {
    await page.goto(deviceUrl);
    await page.waitForFunction(() => document.querySelector('#btn-eye[aria-pressed=true]'));
    await eye.click();
    await Promise.all(
        [page.waitForEvent('load'), page.locator('.toast-box', {hasText: '成功'}).waitFor()]);
    await page.waitForFunction(() => document.querySelector('#btn-eye[aria-pressed=false]'));
  });

  await check('a camera\'s daily shots are bars beside its battery', async () => {
    await page.goto(deviceUrl);
    await page.locator('[data-tab=children]').click();
    const href = await page.locator('#child-list > li > a.dev').first().getAttribute('href');
    await page.goto(new URL(href, page.url()).href);
    await page.locator('#info li.row').first().waitFor();
    await page.locator('[data-tab=charts]').click();
    await page.locator('#chart-select option[value=power_sheet]').waitFor({state: 'attached'});
    await page.selectOption('#chart-select', 'power_sheet');
    await page.waitForFunction(
        () =>
            echarts.getInstanceByDom(document.getElementById('chart')).getOption().series.length ===
            4);
    await drawnChart();
    const kinds = await seriesKinds('chart');
    expect(kinds.join(' ') === 'line/smooth line/smooth bar bar', `series drawn as ${kinds}`);
    await shot('17b-camera-chart.png');
    return kinds.join(' ');
  });

  await check('a rejected token leads back to the log-in page', async () => {
    await context.addCookies([{name: 't', value: 'spoiled', url: base}]);
    await page.goto(deviceUrl);
    await page.waitForURL(/\/login\.html$/);
    await page.locator('#login-type option').first().waitFor({state: 'attached'});
    await shot('18-after-401.png');
  });

  await check('no script errors', async () => {
    expect(pageErrors.length === 0, pageErrors.join('; '));
  });
}

let status = 0;
try {
  await run();
  console.log(`all ${passed} checks passed; screenshots in ${shots}`);
} catch (err) {
  status = 1;
  await page.screenshot({path: path.join(shots, 'failure.png')}).catch(() => {});
  console.log(`${passed} checks passed before the failure; page ${page.url()}`);
} finally {
  await context.close();
  fs.rmSync(profile, {recursive: true, force: true});
}
process.exit(status);
