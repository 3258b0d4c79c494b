/* One network: new problems, summary, filter chips, station tree and waifs; its charts; its
 * ignored devices. The chips' choices live in the query (attribute1: device classes,
 * attribute2: states, each a JSON list of keys), so a reload keeps them. */
(function() {
'use strict';

const net = U.query('network');
const chosen = {
  types: U.queryList('attribute1'),
  status: U.queryList('attribute2')
};
const QUERY_KEY = {
  types: 'attribute1',
  status: 'attribute2'
};
const selected = {
  types: [],
  status: []
};

function reloadWith(group, keys) {
  const next = Object.assign({}, selected, {[group]: keys});
  const q = new URLSearchParams({network: net});
  q.set(QUERY_KEY.types, JSON.stringify(next.types));
  q.set(QUERY_KEY.status, JSON.stringify(next.status));
  location.href = './network.html?' + q.toString();
}

function chips(group, choices) {
  // A group named in the query uses that list; otherwise the server's defaults.
  selected[group] =
      choices.filter((c) => (chosen[group] ? chosen[group].includes(c.key) : c.is_check === '1'))
          .map((c) => c.key);
  const box = $('#' + (group === 'types' ? 'type' : 'status') + '-chips').empty();
  for (const c of choices) {
    const on = selected[group].includes(c.key);
    const chip = $('<button type="button" class="chip"></button>').toggleClass('on', on).attr({
      'data-key': c.key,
      'aria-pressed': String(on)
    });
    chip.append($('<i class="bi"></i>').addClass(c.icon).addClass(U.levelClass(Number(c.level))));
    chip.append($('<span></span>').text(c.label));
    chip.append($('<span class="cnt">-</span>'));
    chip.on('click', () => {
      const keys = on ? selected[group].filter((k) => k !== c.key) : selected[group].concat(c.key);
      if (!keys.length) {
        U.toast('每组至少保留一项');
        return;
      }
      reloadWith(group, keys);
    });
    box.append(chip);
  }
}

function counts(group, list) {
  const box = $('#' + (group === 'types' ? 'type' : 'status') + '-chips');
  for (const {key, value} of list || []) {
    box.find('.chip').filter((_, el) => el.dataset.key === key).find('.cnt').text(value);
  }
}

function listOrEmpty(el, list, text) {
  $(el).empty().append(
      list && list.length ? U.deviceTree(list) : $('<div class="empty"></div>').text(text));
}

async function loadInfo() {
  const info = await U.get('/api/network/info/' + encodeURIComponent(net));
  document.title = info.name + ' - Zivari';
  $('#net-name').text(info.name);
  $('#alerts').prop('hidden', !(info.alerts && info.alerts.length));
  $('#alert-list').empty().append(U.infoList(info.alerts));
  $('#summary').empty().append(U.infoList(info.summary));
  chips('types', info.types || []);
  chips('status', info.status || []);
}

async function loadTopology() {
  const filter = selected.types.concat(selected.status).join(',');
  const topo = await U.get('/api/topology', {network: net, filter});
  counts('types', topo.types);
  counts('status', topo.status);
  listOrEmpty('#tree', topo.tree, '没有符合条件的设备');
  const waifs = topo.waif || [];
  $('#waif-title').text('未组网设备(' + waifs.length + ')');
  listOrEmpty('#waif-list', waifs, '没有未组网设备');
}

let chartsLoaded = false;
async function loadCharts() {
  if (chartsLoaded) return;
  chartsLoaded = true;
  const list = (await U.get('/api/network/trend')) || [];
  const select = $('#chart-select').empty();
  for (const c of list) select.append($('<option></option>').val(c.name).text(c.desc));
  select.off('change').on('change', drawSelected);
  if (list.length) await drawSelected();
}

async function drawSelected() {
  const chart = $('#chart-select').val();
  const data = await U.get('/api/network/trend', {net, chart});
  U.drawChart(document.getElementById('chart'), data, [{whole: true}]);
}

// Each ignored device with the end of its listing, or that it lasts until lifted.
async function loadIgnored() {
  const list = await U.get('/api/ignore', {net});
  listOrEmpty('#ignored', list, '没有被忽略的设备');
  $('#ignored ul.dtree > li > a.dev').each(function(i) {
    const until = list[i] && list[i].until;
    $('<span class="dev-until"></span>')
        .text(until ? '忽略至 ' + until.slice(0, 16) : '直到手动恢复')
        .appendTo($(this).addClass('with-until'));
  });
}

// ---- what is due for a visit within the chosen days, and the camera anomalies

const WHAT = {
  battery: '电池低电量',
  sd: '存储卡空间不足'
};
const RULE = {
  silent: '不拍摄',
  storm: '拍摄风暴',
  clock: '时钟偏差',
  moved: '位置移动',
  no_position: '没有位置',
  reboot: '反复重启'
};

// A line of the device `d` (alias and ident) that opens its page.
function deviceLine(d, data, level) {
  const label = d.alias ? U.esc(d.alias) + ' <span class="fgray">' + d.ident + '</span>' : d.ident;
  return {label, data, level, links: [{uri: U.pageHref('device.html', {id: d.id})}]};
}

async function loadDue() {
  const days = $('#due-days').val();
  $('#due-csv').attr('href', '/api/network/due/' + encodeURIComponent(net) + '.csv?days=' + days);
  const list = (await U.get('/api/network/due/' + encodeURIComponent(net), {days})) || [];
  const items = list.map(
      (d) => deviceLine(
          d, (WHAT[d.what] || d.what) + ' ' + d.date + '（' + d.days + '天）',
          d.days <= 3 ? 2 : 1));
  if (!items.length) items.push({label: days + '天内没有需要维护的设备', level: 0});
  $('#due').empty().append(U.infoList(items));
}

async function loadAnomalies() {
  const list = (await U.get('/api/network/anomalies/' + encodeURIComponent(net))) || [];
  const items = list.map(
      (a) => deviceLine(
          a, (RULE[a.rule] || a.rule) + ' · ' + a.since + ' 起 · ' + U.esc(a.detail), 2));
  if (!items.length) items.push({label: '没有异常', level: 0});
  $('#anomalies').empty().append(U.infoList(items));
}

$('#net-id').text(net);
$('#btn-export').attr('href', '/api/network/export/' + encodeURIComponent(net) + '.csv');
$('#btn-trip').attr('href', U.pageHref('trip.html', {network: net}));
$('#due-days').on('change', () => loadDue().catch(() => {}));
$('#waif-head').on('click keydown', (e) => {
  if (e.type === 'click' || e.key === 'Enter') $('#waifs').toggleClass('collapsed');
});
U.tabs('.tabs', (name) => {
  if (name === 'charts')
    loadCharts().catch(() => {
      chartsLoaded = false;
    });
  if (name === 'ignored') loadIgnored();
  if (name === 'due') loadDue().catch(() => {});
  if (name === 'anomalies') loadAnomalies().catch(() => {});
});
if (!net) {
  U.toast('缺少网络标识');
  return;
}
loadInfo().then(loadTopology);
})();
