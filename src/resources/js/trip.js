/* The trip list of a network for a date: by station in tree order, the devices to see and why,
 * the battery sets and cards to bring, and the totals; a CSV download and a print view (A4, one
 * station per block, css/trip.css). The query names the network and the date (YYYYMMDD). */
(function() {
'use strict';

const net = U.query('network');
const PROBLEMS = {
  lost_contact: '失联',
  low_battery: '电量低',
  bad_sd: 'SD卡损坏',
  low_storage: '存储空间不足',
};
const DUE = {
  battery: '电池',
  sd: '存储卡'
};

const pad = (n) => String(n).padStart(2, '0');
function todayKey() {
  const d = new Date();
  return d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate());
}
const isoOf = (key) => key.slice(0, 4) + '-' + key.slice(4, 6) + '-' + key.slice(6, 8);
const keyOf = (iso) => iso.replace(/-/g, '');
const nameOf = (d) => (d.alias ? d.alias + '（' + d.ident + '）' : String(d.ident));

function reasons(d) {
  const out = [];
  for (const l of d.due) out.push(DUE[l.what] + ' ' + l.date + ' 到达低位');
  for (const p of d.problems) out.push(PROBLEMS[p] || p);
  for (const a of d.anomalies) out.push('异常：' + (a.detail || a.rule));
  if (d.stale) out.push(d.last_visit ? '上次访问 ' + d.last_visit : '从未访问');
  return out;
}

function stopBlock(s) {
  const block = $('<section class="card trip-stop"></section>');
  const head = $('<div class="card-head"></div>').appendTo(block);
  $('<i class="bi bi-broadcast-pin c-green"></i>').appendTo(head);
  $('<span class="grow"></span>')
      .text(s.station ? '基站 ' + nameOf(s.station) : '未归属设备')
      .appendTo(head);
  $('<span class="trip-bring"></span>')
      .text('电池 ' + s.batteries + ' 组 · SD卡 ' + s.sd_cards + ' 张')
      .appendTo(head);
  const ul = $('<ul class="trip-devices"></ul>').appendTo(block);
  for (const d of s.devices) {
    const li = $('<li></li>').appendTo(ul);
    $('<a class="trip-dev"></a>')
        .attr('href', U.pageHref('device.html', {id: d.id}))
        .text(nameOf(d))
        .appendTo(li);
    const bring = [];
    if (d.battery) bring.push('电池');
    if (d.sd) bring.push('SD卡');
    if (bring.length)
      $('<span class="trip-take"></span>').text('带' + bring.join('、')).appendTo(li);
    $('<div class="trip-why"></div>').text(reasons(d).join('；')).appendTo(li);
  }
  return block;
}

async function load() {
  const date = keyOf($('#trip-date').val() || '') || todayKey();
  const q = new URLSearchParams(location.search);
  q.set('date', date);
  history.replaceState(null, '', '?' + q.toString());
  $('#trip-csv')
      .attr(
          'href',
          '/api/network/trip/' + encodeURIComponent(net) + '.csv?date=' + encodeURIComponent(date));
  $('#trip-stops').html('<div class="empty">加载中…</div>');
  const t = await U.get('/api/network/trip/' + encodeURIComponent(net), {date});
  $('#trip-title').text('出行清单 ' + t.date);
  $('#trip-totals')
      .empty()
      .append($('<span></span>').text(t.totals.stations + ' 个站点'))
      .append($('<span></span>').text(t.totals.devices + ' 台设备'))
      .append($('<span></span>').text('电池 ' + t.totals.batteries + ' 组'))
      .append($('<span></span>').text('SD卡 ' + t.totals.sd_cards + ' 张'));
  $('#trip-stops')
      .empty()
      .append(
          t.stations.length ? t.stations.map(stopBlock) :
                              $('<div class="empty">这一天没有需要处理的设备</div>'));
}

if (!net) {
  U.toast('缺少网络');
  return;
}
$('#trip-net').text(net);
$('#btn-back').attr('href', U.pageHref('network.html', {network: net}));
$('#trip-date').val(isoOf(/^\d{8}$/.test(U.query('date')) ? U.query('date') : todayKey()));
$('#trip-date').on('change', () => load().catch(() => {}));
$('#trip-print').on('click', () => window.print());
load().catch(() => {});
})();
