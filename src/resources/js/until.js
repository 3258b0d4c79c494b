/*
 * The dashboard's common script, loaded by every page after jquery and axios (and echarts on
 * pages with charts). It owns every API call and the shared rendering: toasts, query-string
 * reading, device trees, information lists, bottom sheets, dialogs and charts.
 *
 * Reply envelope {"code", "data", "mesg"}: 200 hands "data" to the caller; 401 goes to the
 * log-in page (except for the log-in call itself); 302 (or a "redirect" message) goes to the
 * address in "data"; anything else shows "mesg" as a toast. Calls that did not end with 200 reject
 * with an ApiError that is already shown, so pages need not handle it.
 */
(function(global) {
'use strict';

// Base address of the API: empty means the page's own origin.
const API_BASE = '';

const http = axios.create({
  baseURL: API_BASE,
  withCredentials: true,
  timeout: 60000,
  // The envelope's code is also the HTTP status; every status is judged below.
  validateStatus: () => true,
});

class ApiError extends Error {
  constructor(reply) {
    super(reply.mesg || 'HTTP ' + reply.code);
    this.reply = reply;
  }
}

// Rejections of API calls are already shown to the user.
global.addEventListener('unhandledrejection', (e) => {
  if (e.reason instanceof ApiError) e.preventDefault();
});

function esc(text) {
  return String(text == null ? '' : text).replace(/[&<>"']/g, (c) => ({
                                                                '&': '&amp;',
                                                                '<': '&lt;',
                                                                '>': '&gt;',
                                                                '"': '&quot;',
                                                                '\'': '&#39;',
                                                              })[c]);
}

// Labels and data of information lists carry a little markup from the server (icons,
// grey spans, &nbsp;) but also texts that outsiders chose (aliases, network titles). Only
// <i>, <span>, <b> and <br> with their class survive; any other markup is shown as text.
const KEEP = new Set(['I', 'SPAN', 'B', 'BR']);
function safeHtml(text) {
  const tpl = document.createElement('template');
  tpl.innerHTML = String(text == null ? '' : text);
  const clean = (node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.TEXT_NODE) continue;
      if (child.nodeType === Node.ELEMENT_NODE && KEEP.has(child.tagName)) {
        for (const attr of Array.from(child.attributes)) {
          if (attr.name !== 'class') child.removeAttribute(attr.name);
        }
        clean(child);
      } else {
        child.replaceWith(document.createTextNode(child.outerHTML || ''));
      }
    }
  };
  clean(tpl.content);
  const box = document.createElement('div');
  box.appendChild(tpl.content);
  return box.innerHTML;
}

// ---- toasts ------------------------------------------------------------------------

// Fades in, stays three seconds, fades out; a click on its background closes it at once.
function toast(text) {
  $('.toast-layer').remove();
  const layer = $('<div class="toast-layer" role="alert"><div class="toast-box"></div></div>');
  layer.find('.toast-box').text(text || '操作失败');
  layer.on('click', () => layer.remove()).hide().appendTo(document.body).fadeIn(200);
  setTimeout(() => layer.fadeOut(300, () => layer.remove()), 3200);
}

// ---- API calls ---------------------------------------------------------------------

function go(url) {
  global.location.href = url;
}

// A multipart form from a form element, a FormData or a plain object.
function formOf(fields) {
  if (fields instanceof FormData) return fields;
  if (fields instanceof HTMLFormElement) return new FormData(fields);
  const form = new FormData();
  for (const [k, v] of Object.entries(fields || {})) {
    if (v !== undefined && v !== null) form.append(k, v);
  }
  return form;
}

function envelope(resp) {
  const body = resp.data;
  if (body && typeof body === 'object' && 'code' in body) return body;
  return {code: resp.status, mesg: resp.status >= 500 ? '服务暂时不可用' : ''};
}

// opts.whole: resolve with the whole reply for any code (after the toast when not 200).
async function call(method, path, fields, opts) {
  opts = opts || {};
  let resp;
  try {
    resp = method === 'GET' ? await http.get(path, {params: fields || {}}) :
                              await http.post(path, formOf(fields));
  } catch (err) {
    toast('网络连接失败，请稍后重试');
    throw new ApiError({code: 0, mesg: String(err && err.message)});
  }
  const reply = envelope(resp);
  const code = Number(reply.code);
  // A refused log-in is shown where it happened; any other 401 means the session is gone.
  if (code === 401 && path !== '/api/login') {
    go('./login.html');
    throw new ApiError(reply);
  }
  // 302, and the register endpoint's 404 "redirect" to the waiting page, name the next page.
  if ((code === 302 || reply.mesg === 'redirect') && typeof reply.data === 'string' && reply.data) {
    go(reply.data);
    throw new ApiError(reply);
  }
  if (code !== 200) toast(reply.mesg || '请求失败（' + code + '）');
  if (opts.whole) return reply;
  if (code !== 200) throw new ApiError(reply);
  return reply.data;
}

const get = (path, params, opts) => call('GET', path, params, opts);
const post = (path, fields, opts) => call('POST', path, fields, opts);

// ---- query string ------------------------------------------------------------------

function query(name) {
  return new URLSearchParams(global.location.search).get(name) || '';
}

// A query value holding a JSON list of keys, or null when absent or malformed.
function queryList(name) {
  const raw = query(name);
  if (!raw) return null;
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v.map(String) : null;
  } catch (e) {
    return null;
  }
}

// A page address with `params`, passing on the network page's filter choices (attribute1,
// attribute2) of the current query.
function pageHref(page, params) {
  const q = new URLSearchParams(params);
  for (const k of ['attribute1', 'attribute2']) {
    if (query(k)) q.set(k, query(k));
  }
  return './' + page + '?' + q.toString();
}

// Disables a button for `seconds`, labelled by label(n) each second, then restores `rest`.
function countdown(btn, seconds, label, rest) {
  let left = seconds;
  btn.prop('disabled', true).text(label(left));
  const timer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      btn.text(label(left));
      return;
    }
    clearInterval(timer);
    btn.prop('disabled', false).text(rest);
  }, 1000);
}

function randomText(n) {
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  let out = '';
  for (let i = 0; i < n; i++) out += abc[Math.floor(Math.random() * abc.length)];
  return out;
}

// ---- device trees ------------------------------------------------------------------

const levelClass = (lv) => (lv === 2 ? 'c-red' : lv === 1 ? 'c-orange' : 'c-green');

// Each device record becomes an entry linking to its page; children nest below it.
function deviceTree(list) {
  const ul = $('<ul class="dtree"></ul>');
  for (const d of list || []) {
    const a = $('<a class="dev"></a>').attr('href', pageHref('device.html', {id: String(d.id)}));
    a.append($('<i class="bi dev-icon"></i>')
                 .addClass(d.icon || 'bi-question-circle')
                 .addClass(levelClass(Number(d.level))));
    // The figures and the alias, which goes whole onto a line of its own when it does not fit.
    const body = $('<span class="dev-body"></span>').appendTo(a);
    body.append($('<span class="dev-id"></span>').text(d.skavid));
    if (d.category === 'station' && Number(d.count)) {
      body.append($('<span class="badge"></span>').text(d.count));
    }
    body.append($('<span class="dev-hb"></span>').text('(' + (d.last_hb || '') + ')'));
    body.append($('<span class="dev-alias"></span>').text(d.usersn || '未设置'));
    const marks = $('<span class="dev-alerts"></span>');
    for (const al of d.alerts || []) {
      marks.append(
          $('<i class="bi"></i>').addClass(String(al[0])).addClass(levelClass(Number(al[1]))));
    }
    a.append(marks);
    const li = $('<li></li>').append(a);
    if (d.children && d.children.length) li.append(deviceTree(d.children));
    ul.append(li);
  }
  return ul;
}

// ---- bottom sheet and dialogs ------------------------------------------------------

function closeLayer(layer) {
  layer.removeClass('open');
  setTimeout(() => layer.remove(), 200);
}

// A sheet rising from the bottom: a title and a list of {caption, uri} links.
function sheet(title, links) {
  $('.sheet-layer').remove();
  const layer =
      $('<div class="sheet-layer"><div class="sheet" role="dialog">' +
        '<div class="sheet-title"></div><ul class="sheet-list"></ul>' +
        '<button type="button" class="sheet-cancel">取消</button></div></div>');
  layer.find('.sheet-title').text(title);
  const ul = layer.find('.sheet-list');
  for (const l of links) {
    ul.append($('<li></li>').append($('<a></a>').attr('href', l.uri).text(l.caption)));
  }
  layer.on('click', (e) => {
    if (e.target === layer[0] || $(e.target).is('.sheet-cancel')) closeLayer(layer);
  });
  layer.appendTo(document.body);
  setTimeout(() => layer.addClass('open'), 10);
  return layer;
}

// A modal dialog with a title, a body element and buttons [{text, cls, click}]; a click
// returning false keeps the dialog open.
function dialog(title, body, buttons) {
  const layer =
      $('<div class="dialog-layer"><div class="dialog" role="dialog">' +
        '<div class="dialog-title"></div><div class="dialog-body"></div>' +
        '<div class="dialog-buttons"></div></div></div>');
  layer.find('.dialog-title').text(title);
  layer.find('.dialog-body').append(body);
  for (const b of buttons) {
    $('<button type="button"></button>')
        .addClass(b.cls || '')
        .text(b.text)
        .on('click',
            async () => {
              if ((await (b.click && b.click())) !== false) closeLayer(layer);
            })
        .appendTo(layer.find('.dialog-buttons'));
  }
  layer.appendTo(document.body);
  setTimeout(() => layer.addClass('open'), 10);
  return layer;
}

// ---- information lists ------------------------------------------------------------------

// Clickable rows answer the Enter key as well.
$(document).on('keydown', 'li.link', (e) => {
  if (e.key === 'Enter') $(e.currentTarget).trigger('click');
});

// Each item {label, data, level, links} becomes a row; "-" is a separator; level 0 is
// grey, 2 red; one link opens its uri, several open a bottom sheet.
function infoList(items) {
  const ul = $('<ul class="info"></ul>');
  for (const it of items || []) {
    if (it.label === '-') {
      ul.append('<li class="sep"></li>');
      continue;
    }
    const level = it.level === undefined || it.level === null ? 1 : Number(it.level);
    const li = $('<li class="row"></li>').addClass('lv' + level);
    li.append($('<span class="lbl"></span>').html(safeHtml(it.label)));
    li.append($('<span class="val"></span>').html(safeHtml(it.data === undefined ? '' : it.data)));
    const links = it.links || [];
    if (links.length) {
      li.addClass('link').attr('tabindex', 0).append('<i class="bi bi-chevron-right more"></i>');
      li.on('click', () => {
        if (links.length === 1)
          go(links[0].uri);
        else
          sheet($('<div>').html(safeHtml(it.label)).text(), links);
      });
    }
    ul.append(li);
  }
  return ul;
}

// ---- charts ------------------------------------------------------------------------

// A value axis that spans `range` in about ten steps of a round size (1, 2 or 5 times a power
// of ten; at least 1 for counts, `whole`), its ends widened to whole steps, so that every tick is
// a round number.
function axisRange(range, whole) {
  if (!Array.isArray(range) || range.length < 2) return {};
  const [lo, hi] = range.map(Number);
  if (!(hi > lo)) return {};
  const raw = (hi - lo) / 10;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  let step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw * (1 - 1e-9));
  if (whole) step = Math.max(step, 1);
  const digits = Math.max(0, -Math.floor(Math.log10(step)));
  const round = (v) => Number(v.toFixed(digits));
  return {
    min: round(Math.floor(lo / step + 1e-9) * step),
    max: round(Math.ceil(hi / step - 1e-9) * step),
    interval: step
  };
}

// The value axis's labels carry the unit, when the values have one.
function withUnit(axis, unit) {
  if (!unit) return axis;
  return Object.assign(axis, {axisLabel: {formatter: '{value}' + unit}});
}

// The series of one chart on value axis `axis`; `counts`: the values are counts of a day, drawn
// as bars (a smoothed line between two days would pass through fractions no day had).
function seriesOf(c, axis, counts) {
  const kinds = c.chart || [];
  const ys = c.y || [];
  const legend = c.legend || [];
  if (kinds[0] === 'candlestick') {
    const data = (c.x || []).map((_, i) => [0, 1, 2, 3].map((k) => (ys[k] || [])[i]));
    return [{type: 'candlestick', name: legend[0] || '', yAxisIndex: axis, data}];
  }
  return ys.map((data, i) => {
    const kind = kinds[i] || kinds[0] || 'line';
    const bar = kind === 'bar' || counts;
    const s = {type: bar ? 'bar' : 'line', name: legend[i] || '', data, yAxisIndex: axis};
    if (kind === 'bar')
      s.label = {show: true, position: 'top'};
    else if (bar)
      s.barMaxWidth = 14;
    // A lone point needs its marker, or nothing would show.
    else
      Object.assign(s, {smooth: true, showSymbol: (c.x || []).length < 2});
    return s;
  });
}

// `axes` describes the left and the right value axis: {unit, whole} (a unit such as '%' for
// labels and tooltips; whole: the values are counts); missing entries describe nothing.
function chartOption(data, axes) {
  const base = {
    tooltip: {trigger: 'axis'},
    grid: {left: 44, right: 20, top: 40, bottom: 28},
    color: ['#2f7d5b', '#e08a1e', '#3a78c2', '#b5473a'],
  };
  const list = Array.isArray(data) ? data : [data];
  const first = list[0] || {};
  if ((first.chart || [])[0] === 'pie') {
    const y = (first.y || [])[0] || [];
    return Object.assign(base, {
      tooltip: {trigger: 'item'},
      legend: {top: 0, type: 'scroll'},
      series: [{
        type: 'pie',
        radius: '60%',
        name: (first.legend || [])[0] || '',
        data: (first.x || []).map((name, i) => ({name, value: y[i]}))
      }],
    });
  }
  const axisOf = (i) => (axes || [])[i] || {};
  const unitOf = (i) => axisOf(i).unit || '';
  const yAxis = list.slice(0, 2).map(
      (c, i) => withUnit(
          Object.assign(
              {type: 'value', position: i ? 'right' : 'left', splitLine: {show: i === 0}},
              axisRange(c.range, axisOf(i).whole)),
          unitOf(i)));
  const series = [];
  list.forEach((c, i) => {
    const axis = i ? 1 : 0;
    for (const s of seriesOf(c, axis, axisOf(axis).whole)) {
      if (unitOf(axis))
        s.tooltip = {valueFormatter: (v) => (v === undefined ? '-' : v + unitOf(axis))};
      series.push(s);
    }
  });
  if (list.length > 1) base.grid.right = 56;
  if (!(first.x || []).length) {
    base.title = {
      text: '暂无数据',
      left: 'center',
      top: 'middle',
      textStyle: {color: '#8a938e', fontSize: 14, fontWeight: 'normal'}
    };
  }
  return Object.assign(base, {
    legend: {top: 0, type: 'scroll'},
    xAxis:
        {type: 'category', data: first.x || [], boundaryGap: series.some((s) => s.type !== 'line')},
    yAxis,
    series,
  });
}

// Draws chart data (one chart, or a list drawn as one combined chart) into an element,
// which carries data-drawn="1" once the drawing has finished; `axes` as for chartOption.
function drawChart(el, data, axes) {
  let chart = echarts.getInstanceByDom(el);
  if (!chart) {
    chart = echarts.init(el);
    chart.on('finished', () => {
      el.dataset.drawn = '1';
    });
    global.addEventListener('resize', () => chart.resize());
  }
  el.dataset.drawn = '0';
  chart.clear();
  chart.setOption(chartOption(data, axes));
  return chart;
}

// ---- page pieces -------------------------------------------------------------------

// Tabs: buttons [data-tab=name] show the pane #tab-name; onShow(name) runs on each switch.
function tabs(container, onShow) {
  const buttons = $(container).find('[data-tab]');
  buttons.on('click', function() {
    const name = $(this).data('tab');
    buttons.removeClass('active').attr('aria-selected', 'false');
    $(this).addClass('active').attr('aria-selected', 'true');
    $('.tab-pane').prop('hidden', true);
    $('#tab-' + name).prop('hidden', false);
    if (onShow) onShow(name);
  });
}

global.U = {
  esc,
  toast,
  get,
  post,
  query,
  queryList,
  pageHref,
  countdown,
  randomText,
  levelClass,
  deviceTree,
  infoList,
  sheet,
  dialog,
  drawChart,
  tabs,
};
})(window);
