/* One device: its information list, charts, children (stations), remote commands (when
 * offered), the way up to its parent or network, the eye button that hides it from alerting
 * and the alias dialog. */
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

function showInfo(d) {
  const list = U.infoList(d.info);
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
}

async function toggleIgnore() {
  if (!device) return;
  const ignore = Number(device.ignore) === 1 ? 0 : 1;
  await U.post('/api/ignore', {id: String(device.ident), ignore: String(ignore)});
  U.toast('成功');
  setTimeout(() => location.reload(), 600);
}

// ---- charts

let chartsLoaded = false;
async function loadCharts() {
  if (chartsLoaded) return;
  chartsLoaded = true;
  const list = (await U.get('/api/device/trend/' + encodeURIComponent(id))) || [];
  const select = $('#chart-select').empty();
  for (const c of list) select.append($('<option></option>').val(c.name).text(c.desc));
  select.off('change').on('change', drawSelected);
  if (list.length)
    await drawSelected();
  else
    $('#chart').html('<div class="empty">此设备没有图表</div>');
}

async function drawSelected() {
  const chart = $('#chart-select').val();
  const data = await U.get('/api/device/trend/' + encodeURIComponent(id), {chart});
  // A camera's battery is a percentage, its shots are counts; a station's voltage is drawn as
  // the station reports it.
  const camera = device && device.type === 'camera';
  U.drawChart(document.getElementById('chart'), data, camera ? [{unit: '%'}, {whole: true}] : []);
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
U.tabs('.tabs', (name) => {
  if (name === 'charts')
    loadCharts().catch(() => {
      chartsLoaded = false;
    });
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
