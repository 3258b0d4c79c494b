/* The caller's alert subscriptions: the list with removal, and the form that adds one. */
(function() {
'use strict';

const KINDS = {
  lost_contact: '失联',
  bad_sd: 'SD卡故障',
  low_storage: '存储空间不足',
  low_battery: '电量低',
  long_queue: '队列过长',
  nb_xfer: '窄带传输',
};
const CHANNELS = {
  wechat: '微信',
  email: '电子邮件',
  webhook: 'Webhook'
};

function subRow(s) {
  const li = $('<li class="sub"></li>').attr('data-id', s.id);
  li.append($('<i class="bi bi-send c-green"></i>'));
  li.append($('<span class="sub-title"></span>')
                .text(CHANNELS[s.channel] + (s.channel === 'wechat' ? '' : '：' + s.target)));
  $('<button type="button" class="btn ghost remove">删除</button>')
      .on('click', () => remove(s.id))
      .appendTo(li);
  const parts = [
    '网络：' + (s.networks.length ? s.networks.join('、') : '全部'),
    '类型：' + (s.kinds.length ? s.kinds.map((k) => KINDS[k] || k).join('、') : '全部'),
  ];
  if (s.quiet_from) parts.push('免打扰 ' + s.quiet_from + '–' + s.quiet_to);
  if (s.digest) parts.push('每日汇总');
  li.append($('<span class="sub-meta"></span>').text(parts.join(' · ')));
  return li;
}

async function load() {
  const subs = (await U.get('/api/alerts/subs')) || [];
  $('#sub-list')
      .empty()
      .append(subs.length ? subs.map(subRow) : $('<li class="empty">还没有订阅</li>'));
}

async function remove(id) {
  const resp = await axios.delete(
      '/api/alerts/subs', {params: {id}, withCredentials: true, validateStatus: () => true});
  if (resp.status !== 200) U.toast((resp.data && resp.data.mesg) || '删除失败');
  await load();
}

for (const [kind, text] of Object.entries(KINDS)) {
  $('<label></label>')
      .append($('<input type="checkbox" name="kinds">').val(kind), document.createTextNode(text))
      .appendTo('#kinds');
}
$('#channel').on('change', () => $('#target-row').prop('hidden', $('#channel').val() === 'wechat'));
$('#sub-form').on('submit', async (e) => {
  e.preventDefault();
  const fields = {
    channel: $('#channel').val(),
    target: $('#target').val().trim(),
    networks: $('#networks').val().trim(),
    kinds: $('#kinds input:checked').map((i, el) => el.value).get().join(','),
    quiet_from: $('#quiet-from').val(),
    quiet_to: $('#quiet-to').val(),
    digest: $('#digest').prop('checked') ? 'true' : 'false',
  };
  await U.post('/api/alerts/subs', fields);
  U.toast('已添加');
  e.currentTarget.reset();
  $('#target-row').prop('hidden', true);
  await load();
});
load();
})();
