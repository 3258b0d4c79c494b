/* One device: its information list, charts, calendar of reported days, children (stations),
 * remote commands (when offered), the way up to its parent or network, the eye button that
 * hides it from alerting for a while or until lifted, and the alias dialog. */
(function() {
'use strict';

const id = U.query('id');
const PAGE_SIZE = 15;
let device = null;

const networkHref = (name) => U.pageHref('network.html', {network: name});

function editAlias(current) {
  const input = $('<input type="text" id="alias-input" maxlength="64" placeholder="请输入别名">')
                    .val(current);
  U.dialog('编辑别名', input, [
    {text: '取消'},
    {
      text: '保存',
      cls: 'primary',
      click: async () => {
        const usersn = String(input.val()).trim();
        if (!usersn) {
          U.toast('请输入别名');
          return false;
        }
        try {
          await U.post('/api/device/info/' + encodeURIComponent(id), {usersn});
        } catch (e) {
          return false;
        }
        location.reload();
        return true;
      },
    },
  ]);
  setTimeout(() => input.trigger('focus'), 50);
}

// Volts of a station's voltage as its platform reports it: second-generation stations in
// millivolts, first-generation ones in volts (whole volts in the information list).
const millivolts = (gen) => Number(gen) === 2;
const volts = (value, gen) => (millivolts(gen) ? value / 1000 : value);

// The information list, the station's voltage shown in volts.
function infoItems(d) {
  return (d.info || []).map((it) => {
    if (it.label !== '基站电压' || typeof it.data !== 'number') return it;
    const v = millivolts(d.gen) ? (it.data / 1000).toFixed(2) : String(it.data);
    return Object.assign({}, it, {data: v + ' V'});
  });
}

function showInfo(d) {
  const list = U.infoList(infoItems(d));
  // The alias row opens the alias dialog.
  const alias = (d.info || []).find((it) => it.label === '别名');
  list.find('li.row').each(function() {
    if ($(this).find('.lbl').text() !== '别名') return;
    $(this)
        .addClass('link alias-row')
        .attr({tabindex: 0, title: '编辑别名'})
        .append('<i class="bi bi-pencil-square more"></i>')
        .on('click', () => editAlias(alias && alias.data !== '未设置' ? alias.data : ''));
  });
  $('#info').empty().append(list);
}

function showEye(ignored) {
  $('#btn-eye')
      .prop('hidden', false)
      .toggleClass('off', ignored)
      .attr('aria-pressed', String(ignored))
      .attr('title', ignored ? '已在告警中隐藏，点击恢复' : '点击在告警中隐藏')
      .find('i')
      .attr('class', 'bi ' + (ignored ? 'bi-eye-slash' : 'bi-eye'));
}

async function loadDevice() {
  const d = await U.get('/api/device/info/' + encodeURIComponent(id));
  device = d;
  document.title = d.ident + ' - Zivari';
  const kind = {station: '基站 ', camera: '相机 '}[d.type] || '设备 ';
  $('#dev-title').text(kind + d.ident);
  $('#dev-net').text(d.network);
  $('#btn-net').attr('href', networkHref(d.network));
  $('#btn-up').attr(
      'href', Number(d.parent) ? './device.html?id=' + d.parent : networkHref(d.network));
  showInfo(d);
  showEye(Number(d.ignore) === 1);
  $('[data-tab=children]').prop('hidden', d.type !== 'station');
  $('[data-tab=commands]').prop('hidden', d.cmd !== true);
  if (window.Access) await Access.device(d);
}

async function setIgnore(ignore, hours) {
  const form = {id: String(device.ident), ignore: String(ignore)};
  if (hours) form.until = String(hours);
  await U.post('/api/ignore', form);
  U.toast('成功');
  setTimeout(() => location.reload(), 600);
}

// Hidden devices are shown again at once; otherwise the eye asks for how long to hide.
function toggleIgnore() {
  if (!device) return;
  if (Number(device.ignore) === 1) {
    setIgnore(0).catch(() => {});
    return;
  }
  const choices = [
    {text: '1天', hours: 24},
    {text: '7天', hours: 24 * 7},
    {text: '30天', hours: 24 * 30},
    {text: '直到我手动恢复', hours: 0},
  ];
  const body = $('<div class="until-menu"></div>');
  const layer = U.dialog('在告警中隐藏多久？', body, [{text: '取消'}]);
  for (const c of choices) {
    $('<button type="button" class="until-opt"></button>')
        .text(c.text)
        .attr('data-hours', c.hours)
        .on('click',
            () => {
              layer.find('.until-opt').prop('disabled', true);
              setIgnore(1, c.hours).catch(() => layer.find('.until-opt').prop('disabled', false));
            })
        .appendTo(body);
  }
}

// ---- calendar: one cell per day, green reported, amber reported with a problem, grey silent

const PROBLEMS = {
  low_battery: '电量低',
  nb_xfer: '窄带上传',
  bad_sd: '磁盘损坏',
  low_storage: '存储不足',
  long_queue: '上传排队',
};
const CAL_STATES = [
  {value: 0, label: '未上报', color: '#c9ced6'},
  {value: 1, label: '正常上报', color: '#2f7d5b'},
  {value: 2, label: '上报有异常', color: '#e08a1e'},
];

let calendarChart = null;
async function loadCalendar() {
  const days = Number($('#cal-days').val()) || 90;
  const r = await U.get('/api/device/calendar/' + encodeURIComponent(id), {days});
  const list = r.days || [];
  const byDate = {};
  for (const d of list) byDate[d.date] = d;
  const state = (d) => (!d.reported ? 0 : d.problems.length ? 2 : 1);
  const reported = list.filter((d) => d.reported).length;
  $('#cal-sum').text(`${list.length}天中上报${reported}天，未上报${list.length - reported}天`);
  if (!list.length) return;
  const el = document.getElementById('calendar');
  // Weeks run down the page: a phone is narrow and tall.
  const weeks = Math.ceil((list.length + 6) / 7) + 1;
  const cell = Math.min(26, Math.floor((el.clientWidth - 60) / 7));
  el.style.height = weeks * cell + 110 + 'px';
  if (calendarChart) calendarChart.dispose();
  calendarChart = echarts.init(el);
  calendarChart.setOption({
    tooltip: {
      formatter: (p) => {
        const d = byDate[p.data[0]];
        if (!d) return '';
        const lines = [U.esc(d.date)];
        if (!d.reported) {
          lines.push('未上报');
        } else {
          if (d.first) lines.push(`首次 ${U.esc(d.first)}，最后 ${U.esc(d.last)}`);
          lines.push(`拍摄 ${d.shots ?? '—'}，上传 ${d.uploads}`);
          if (d.problems.length)
            lines.push('异常：' + d.problems.map((c) => U.esc(PROBLEMS[c] || c)).join('、'));
        }
        return lines.join('<br>');
      },
    },
    visualMap: {
      type: 'piecewise',
      orient: 'horizontal',
      left: 'center',
      bottom: 4,
      pieces: CAL_STATES.map((s) => ({value: s.value, label: s.label, color: s.color})),
      selectedMode: false,
    },
    calendar: {
      orient: 'vertical',
      top: 40,
      left: 40,
      right: 16,
      cellSize: [cell, cell],
      range: [list[0].date, list[list.length - 1].date],
      dayLabel: {firstDay: 1, nameMap: 'ZH'},
      monthLabel: {nameMap: 'ZH'},
      yearLabel: {show: false},
      itemStyle: {borderColor: '#fff', borderWidth: 2},
      splitLine: {lineStyle: {color: '#8a94a6'}},
    },
    series: [{
      type: 'heatmap',
      coordinateSystem: 'calendar',
      data: list.map((d) => [d.date, state(d)]),
    }],
  });
  el.dataset.drawn = '1';
}

// ---- charts

let chartsLoaded = false;
async function loadCharts() {
  if (chartsLoaded) return;
  chartsLoaded = true;
  const list = (await U.get('/api/device/trend/' + encodeURIComponent(id))) || [];
  const select = $('#chart-select').empty();
  for (const c of list) select.append($('<option></option>').val(c.name).text(c.desc));
  // The card's days with the forecast's fitted line, beside the trend charts.
  if (list.length) select.append($('<option></option>').val('sd').text('存储卡'));
  select.off('change').on('change', drawSelected);
  if (list.length)
    await drawSelected();
  else
    $('#chart').html('<div class="empty">此设备没有图表</div>');
}

async function drawSelected() {
  const chart = $('#chart-select').val();
  if (chart === 'sd') return drawCard();
  const data = await U.get('/api/device/trend/' + encodeURIComponent(id), {chart});
  // A camera's battery is a percentage, its shots are counts; a station's voltage is drawn in
  // volts.
  if (device && device.type === 'camera') {
    const drawn = U.drawChart(document.getElementById('chart'), data, [{unit: '%'}, {whole: true}]);
    if (chart === 'power') drawFit(drawn, data, (v) => v).catch(() => {});
    return;
  }
  const gen = device && device.gen;
  const inVolts = (v) => (typeof v === 'number' ? Number(volts(v, gen).toFixed(3)) : v);
  const station = Object.assign({}, data, {
    y: (data.y || []).map((series) => series.map(inVolts)),
    range: (data.range || []).map(inVolts),
  });
  const drawn = U.drawChart(document.getElementById('chart'), station, [{unit: 'V'}]);
  if (chart === 'power') drawFit(drawn, station, (v) => v).catch(() => {});
}

// The fitted battery line over the forecast's basis, dashed, on the battery chart `chart` whose
// days are `data.x` ("2026/06/20"); `scale` converts the forecast's values (percent, or volts
// for stations) to the chart's.
async function drawFit(chart, data, scale) {
  const f = await forecast();
  const b = f && f.battery;
  const days = data.x || [];
  if (!b || !days.length || !Array.isArray(data.y)) return;
  const dayOf = (label) => Date.parse(label.replace(/\//g, '-') + 'T00:00:00Z') / 86400000;
  const last = dayOf(days[days.length - 1]), since = dayOf(b.since);
  const fit = days.map((label) => {
    const d = dayOf(label);
    return d < since ? null : scale(Number((b.level + b.per_day * (d - last)).toFixed(2)));
  });
  const series = chart.getOption().series;
  series.push({
    type: 'line',
    name: '拟合',
    data: fit,
    symbol: 'none',
    lineStyle: {type: 'dashed', width: 1},
    connectNulls: false
  });
  chart.setOption({series});
}

// The card chart: each day's use (cameras, percent) or free space (stations, MB) and the fitted
// line, dashed, as the server draws it.
async function drawCard() {
  const data = await U.get('/api/device/sd/' + encodeURIComponent(id));
  const chart = U.drawChart(document.getElementById('chart'), data, [{unit: data.unit}]);
  const series = chart.getOption().series;
  if (series[1])
    Object.assign(
        series[1], {smooth: false, symbol: 'none', lineStyle: {type: 'dashed', width: 1}});
  chart.setOption({series});
}

// ---- forecast: days left of battery and card, and the refills and swaps found

const WHAT = {
  battery: '电池',
  sd: '存储卡',
  installed: '重新安装'
};

// A swap's readings; a new installation's are its two installation times.
function swapText(w) {
  if (w.what !== 'installed') return w.before + ' → ' + w.after;
  const at = (ms) => U.esc(new Date(ms).toLocaleString('zh-CN', {hour12: false}));
  return at(w.before) + ' → ' + at(w.after);
}

// "10.5天（2026-06-30）", or a dash without a date.
function daysLeft(days, on) {
  return days === null || days === undefined ? '-' : days + '天（' + on + '）';
}

function forecastItems(f) {
  const items = [];
  const b = f.battery;
  if (!b) {
    items.push({label: '电池', data: '数据不足（至少3天）', level: 0});
  } else if (f.solar) {
    items.push({label: '电池', data: b.level + ' · 自给（不下降）', level: 0});
  } else {
    items.push({label: '电池', data: b.level + ' · 每天' + b.per_day});
    items.push({
      label: '&nbsp;&nbsp;到低电量',
      data: daysLeft(b.days_to_low, b.low_on),
      level: b.days_to_low !== null && b.days_to_low <= 14 ? 2 : 1
    });
    items.push({label: '&nbsp;&nbsp;到耗尽', data: daysLeft(b.days_to_empty, b.empty_on)});
  }
  if (b)
    items.push({label: '&nbsp;&nbsp;依据', data: b.since + ' 起 ' + b.basis_days + '天', level: 0});
  const sd = f.sd;
  if (!sd) {
    items.push({label: '存储卡', data: '数据不足（至少3天）', level: 0});
  } else {
    const used = sd.used_pct === null ? '' : sd.used_pct + '% · ';
    items.push({label: '存储卡', data: used + '每天' + sd.per_day});
    items.push({
      label: '&nbsp;&nbsp;到空间不足',
      data: daysLeft(sd.days_to_low, sd.low_on),
      level: sd.days_to_low !== null && sd.days_to_low <= 14 ? 2 : 1
    });
    items.push({label: '&nbsp;&nbsp;到写满', data: daysLeft(sd.days_to_full, sd.full_on)});
  }
  items.push({label: '-'});
  if (!f.swaps.length) items.push({label: '更换记录', data: '无', level: 0});
  for (const w of f.swaps)
    items.push({label: w.date, data: (WHAT[w.what] || w.what) + ' ' + swapText(w)});
  return items;
}

// The device's forecast, asked once per page.
let forecastAsked = null;
function forecast() {
  if (!forecastAsked) {
    forecastAsked = U.get('/api/device/forecast/' + encodeURIComponent(id)).catch((e) => {
      forecastAsked = null;
      throw e;
    });
  }
  return forecastAsked;
}

async function loadForecast() {
  $('#forecast').empty().append(U.infoList(forecastItems(await forecast())));
}

// ---- children, an endless list of pages of PAGE_SIZE

let scroller = null;
function loadChildren() {
  if (scroller) return;
  scroller = new MeScroll('children', {
    down: {use: false},
    up: {
      page: {num: 0, size: PAGE_SIZE},
      noMoreSize: 1,
      isBounce: false,
      htmlNodata: '<p class="upwarp-nodata">-- 没有更多数据了 --</p>',
      empty: {warpId: 'child-list', tip: '没有相关数据~'},
      toTop: {src: 'img/mescroll-totop.png', offset: 800},
      callback: async (page) => {
        try {
          const r = await U.get('/api/device/children', {id, page: page.num, limit: page.size});
          const list = r.list || [];
          $('#child-total').text(r.total);
          $('#child-list').append(U.deviceTree(list).children());
          scroller.endBySize(list.length, Number(r.total));
        } catch (e) {
          scroller.endErr();
        }
      },
    },
  });
}

// ---- remote commands

let commands = [];
function showArgs() {
  const cmd = commands.find((c) => c.name === $('#cmd-select').val());
  const box = $('#cmd-args').empty();
  for (const a of (cmd && cmd.args) || []) {
    box.append($('<input type="text" class="cmd-arg">').attr({name: a.name, placeholder: a.label}));
  }
}

let commandsLoaded = false;
async function loadCommands() {
  if (commandsLoaded) return;
  commandsLoaded = true;
  commands = (await U.get('/api/telop', {id})) || [];
  const select = $('#cmd-select').empty();
  for (const c of commands) select.append($('<option></option>').val(c.name).text(c.label));
  select.off('change').on('change', showArgs);
  showArgs();
}

async function sendCommand() {
  const form = new FormData(document.getElementById('cmd-form'));
  form.set('cmd', $('#cmd-select').val() || '');
  form.set('id', id);
  const btn = $('#cmd-send').prop('disabled', true);
  $('#cmd-result').html('<div class="empty">执行中…</div>');
  try {
    const rows = (await U.post('/api/telop', form)) || [];
    const items = rows.map((r) => ({label: U.esc(r.label), data: U.esc(r.value)}));
    $('#cmd-result')
        .empty()
        .append(
            items.length ? U.infoList(items) :
                           $('<div class="empty">没有查到相关指令的数据...</div>'));
  } catch (e) {
    $('#cmd-result').empty();
  } finally {
    btn.prop('disabled', false);
  }
}

$('#btn-back')
    .on('click', () => (history.length > 1 ? history.back() : (location.href = './index.html')));
$('#btn-eye').on('click', toggleIgnore);
$('#cmd-send').on('click', sendCommand);
$('#cal-days').on('change', () => loadCalendar().catch(() => {}));
U.tabs('.tabs', (name) => {
  if (name === 'charts') {
    loadCharts().catch(() => {
      chartsLoaded = false;
    });
    loadForecast().catch(() => {});
  }
  if (name === 'calendar') loadCalendar().catch(() => {});
  if (name === 'children') loadChildren();
  if (name === 'commands')
    loadCommands().catch(() => {
      commandsLoaded = false;
    });
});
if (!id) {
  U.toast('缺少设备编号');
  return;
}
loadDevice();
})();
