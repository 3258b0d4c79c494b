/* The administration page: role bindings (list, bind, remove) and the audit log. */
(function() {
'use strict';

function bindingRow(b) {
  const li = $('<li class="sub"></li>').attr('data-user', b.user).attr('data-network', b.network);
  li.append($('<span class="sub-title"></span>')
                .text(b.user + ' · ' + (b.network === '*' ? '全部网络' : b.network) + ' · ' + b.role));
  li.append($('<span class="sub-meta"></span>').text(b.created_by + ' ' + b.updated));
  li.append($('<button type="button" class="btn">删除</button>').on('click', () => remove(b.id)));
  return li;
}

async function loadBindings() {
  const list = (await U.get('/api/access/bindings')) || [];
  $('#binding-list')
      .empty()
      .append(list.length ? list.map(bindingRow) :
                            $('<li class="empty">没有角色绑定：每个用户拥有全部权限</li>'));
}

async function remove(id) {
  const resp = await axios.delete(
      '/api/access/bindings', {params: {id}, withCredentials: true, validateStatus: () => true});
  if (resp.status !== 200) U.toast((resp.data && resp.data.mesg) || '删除失败');
  await Promise.all([loadBindings(), loadAudit()]);
}

async function loadNetworks() {
  const nets = (await U.get('/api/network')) || [];
  for (const n of nets) $('<option></option>').val(n.name).text(n.title || n.name).appendTo('#b-network');
}

function auditFilter() {
  const fields = {};
  for (const name of ['who', 'what', 'network']) {
    const v = $('#audit-form [name=' + name + ']').val();
    if (v) fields[name] = v;
  }
  return fields;
}

function auditRow(a) {
  const li = $('<li class="sub"></li>');
  li.append($('<span class="sub-title"></span>')
                .text(a.at + ' ' + a.who + ' ' + a.what + ' ' + [a.network, a.device].filter(Boolean).join('/')));
  li.append($('<span class="sub-meta"></span>').text((a.detail ? a.detail + ' · ' : '') + a.outcome));
  return li;
}

async function loadAudit() {
  const fields = auditFilter();
  $('#audit-csv').attr('href', '/api/audit?' + new URLSearchParams({...fields, format: 'csv'}));
  const list = (await U.get('/api/audit', Object.assign({limit: 200}, fields))) || [];
  $('#audit-list').empty().append(list.length ? list.map(auditRow) : $('<li class="empty">没有记录</li>'));
}

$('#binding-form').on('submit', async (e) => {
  e.preventDefault();
  await U.post('/api/access/bindings',
               {user: $('#b-user').val(), network: $('#b-network').val(), role: $('#b-role').val()});
  U.toast('已绑定');
  $('#b-user').val('');
  await Promise.all([loadBindings(), loadAudit()]);
});
$('#audit-form').on('submit', (e) => {
  e.preventDefault();
  loadAudit();
});

loadBindings();
loadNetworks();
loadAudit();
})();
