/* The device page's visit log, under the calendar: the device's visits and its station's,
 * newest first; proposals found in the telemetry with confirm and dismiss; the "record visit"
 * form, which also confirms a proposal or edits a visit. Loaded after until.js and device.js;
 * loads the first time the calendar tab is shown. */
(function() {
'use strict';

const device = U.query('id');
const PURPOSES = {
  deploy: '布设',
  service: '维护',
  retrieve: '回收'
};
const STATES = {
  proposed: '推测',
  confirmed: '已确认',
  dismissed: '已忽略'
};
const SWAPS = {
  battery: '电池',
  sd: '存储卡',
  installed: '重新安装'
};
const YES_NO = ['batteries_replaced', 'sd_replaced', 'working_arrival', 'working_departure'];
const PERCENTS = ['sd_pct', 'battery_pct'];
const TEXTS = ['crew', 'damage', 'notes'];
let loaded = false;
let editing = null;  // the visit the form confirms or edits; null: a new one

const pad = (n) => String(n).padStart(2, '0');
// "YYYY-MM-DDTHH:MM" of a time in milliseconds, in the browser's zone (the server's).
function localInput(ms) {
  const d = new Date(ms);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' +
      pad(d.getHours()) + ':' + pad(d.getMinutes());
}
const yesNo = (v) => (v === true ? '是' : v === false ? '否' : '');

function summary(v) {
  const parts = [];
  if (v.batteries_replaced !== null) parts.push('换电池：' + yesNo(v.batteries_replaced));
  if (v.sd_replaced !== null) parts.push('换SD卡：' + yesNo(v.sd_replaced));
  if (v.battery_pct !== null) parts.push('到达电量 ' + v.battery_pct + '%');
  if (v.sd_pct !== null) parts.push('到达SD已用 ' + v.sd_pct + '%');
  if (v.working_arrival !== null) parts.push('到达时工作：' + yesNo(v.working_arrival));
  if (v.working_departure !== null) parts.push('离开时工作：' + yesNo(v.working_departure));
  return parts.join(' · ');
}

function visitRow(v) {
  const li = $('<li class="visit"></li>').addClass('vs-' + v.state).attr('data-id', v.id);
  const head = $('<div class="vs-head"></div>').appendTo(li);
  $('<span class="vs-when"></span>').text(localInput(v.at).replace('T', ' ')).appendTo(head);
  $('<span class="vs-purpose"></span>').text(PURPOSES[v.purpose] || v.purpose).appendTo(head);
  // A station's visit shows in its cameras' logs too: the device visited is named.
  $('<span class="vs-at"></span>').text(v.ident).appendTo(head);
  $('<span class="vs-state"></span>').text(STATES[v.state] || v.state).appendTo(head);
  if (v.reason)
    $('<div class="vs-reason"></div>').text(v.reason).appendTo(li);
  else if (v.swaps.length)
    $('<div class="vs-reason"></div>')
        .text('遥测：' + v.swaps.map((s) => s.ident + ' ' + (SWAPS[s.what] || s.what)).join('、'))
        .appendTo(li);
  const sheet = summary(v);
  if (sheet) $('<div class="vs-sheet"></div>').text(sheet).appendTo(li);
  for (const [k, label] of [['crew', '人员'], ['damage', '损坏'], ['notes', '备注']]) {
    if (v[k]) $('<div class="vs-text"></div>').text(label + '：' + v[k]).appendTo(li);
  }
  if (v.entered_by) $('<div class="vs-by"></div>').text('录入：' + v.entered_by).appendTo(li);
  const tools = $('<div class="vs-tools"></div>').appendTo(li);
  const button = (cls, text, click) => $('<button type="button" class="btn"></button>')
                                           .addClass(cls)
                                           .text(text)
                                           .on('click', click)
                                           .appendTo(tools);
  if (v.state === 'proposed') {
    button('confirm', '确认', () => openForm(v, 'confirm'));
    button('ghost dismiss', '忽略', () => dismiss(v));
  } else if (v.state === 'confirmed') {
    button('ghost edit', '编辑', () => openForm(v, 'edit'));
    button('ghost delete', '删除', () => remove(v));
  }
  return li;
}

async function load() {
  const list = (await U.get('/api/device/visits/' + encodeURIComponent(device))) || [];
  $('#visit-list')
      .empty()
      .append(list.length ? list.map(visitRow) : $('<li class="empty">还没有访问记录</li>'));
  $('#visit-total').text(list.length);
}

async function dismiss(v) {
  await U.post('/api/visit/dismiss', {id: v.id}).catch(() => {});
  await load();
}

function remove(v) {
  U.dialog(
      '删除访问记录', $('<p></p>').text(localInput(v.at).replace('T', ' ') + ' 的记录将被删除。'), [
        {text: '取消'},
        {
          text: '删除',
          cls: 'primary',
          click: async () => {
            const resp = await axios.delete(
                '/api/visit',
                {params: {id: v.id}, withCredentials: true, validateStatus: () => true});
            if (resp.status !== 200) U.toast((resp.data && resp.data.mesg) || '删除失败');
            await load();
          },
        },
      ]);
}

// The form for a new visit, for confirming proposal `v` (filled from what the telemetry saw)
// or for editing visit `v`.
function openForm(v, mode) {
  editing = v ? {id: v.id, mode} : null;
  const f = $('#visit-form');
  f[0].reset();
  f.find('[name=at]').val(localInput(v ? v.at : Date.now()));
  f.find('[name=purpose]').val(v ? v.purpose : 'service');
  for (const k of YES_NO)
    f.find('[name=' + k + ']').val(v && v[k] !== null ? (v[k] ? '1' : '0') : '');
  for (const k of PERCENTS.concat(TEXTS))
    f.find('[name=' + k + ']').val(v && v[k] !== null ? v[k] : '');
  if (mode === 'confirm') {
    const what = new Set(v.swaps.map((s) => s.what));
    if (what.has('battery') && v.batteries_replaced === null)
      f.find('[name=batteries_replaced]').val('1');
    if (what.has('sd') && v.sd_replaced === null) f.find('[name=sd_replaced]').val('1');
  }
  $('#visit-form-title')
      .text(
          mode === 'confirm'  ? '确认访问' :
              mode === 'edit' ? '编辑访问' :
                                '记录访问');
  f.prop('hidden', false);
  $('#visit-new').prop('hidden', true);
  f[0].scrollIntoView({block: 'start'});
  f.find('[name=crew]').trigger('focus');
}

function closeForm() {
  editing = null;
  $('#visit-form').prop('hidden', true);
  $('#visit-new').prop('hidden', false);
}

async function submit() {
  const f = $('#visit-form');
  const fields = {};
  const clear = [];
  for (const el of f.find('[name]').toArray()) {
    const value = String($(el).val() || '').trim();
    if (value)
      fields[el.name] = value;
    else if (editing && el.name !== 'at' && el.name !== 'purpose')
      clear.push(el.name);
  }
  if (!fields.at) {
    U.toast('请填写访问时间');
    return;
  }
  let path = '/api/visit';
  if (editing) {
    path = editing.mode === 'confirm' ? '/api/visit/confirm' : '/api/visit/edit';
    fields.id = editing.id;
    if (clear.length) fields.clear = clear.join(',');
  } else {
    fields.device = device;
  }
  const btn = $('#visit-save').prop('disabled', true);
  try {
    await U.post(path, fields);
    closeForm();
    U.toast('已保存');
    await load();
  } catch (e) {
    // the reason is shown
  } finally {
    btn.prop('disabled', false);
  }
}

$('#visit-new').on('click', () => openForm(null, 'new'));
$('#visit-cancel').on('click', closeForm);
$('#visit-save').on('click', submit);
$('.tabs button[data-tab=calendar]').on('click', () => {
  if (loaded || !device) return;
  loaded = true;
  load().catch(() => {
    loaded = false;
  });
});
})();
