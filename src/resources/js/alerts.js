/* The alert list: filters by state, and acknowledgement with a comment. */
(function() {
'use strict';

let state = 'open';

function alertRow(a) {
  const li =
      $('<li class="alert"></li>').attr('data-id', a.id).toggleClass('resolved', !!a.resolved);
  const icon = a.resolved ? 'bi-check-circle c-green' :
      a.acked             ? 'bi-bell c-orange' :
                            'bi-bell-fill c-red';
  li.append($('<i class="bi"></i>').addClass(icon));
  li.append($('<span class="al-title"></span>').text(a.title));
  if (!a.acked) {
    $('<button type="button" class="btn ghost ack">确认</button>')
        .on('click', () => acknowledge(a))
        .appendTo(li);
  }
  li.append(
      $('<span class="al-meta"></span>')
          .text(a.network + ' · ' + a.opened + (a.resolved ? ' · 已恢复 ' + a.resolved : '')));
  if (a.cameras && a.cameras.length)
    li.append($('<span class="al-cams"></span>').text('相机：' + a.cameras.join('、')));
  if (a.acked) {
    li.append(
        $('<span class="al-ack"></span>')
            .text('已确认：' + a.acked_by + ' ' + a.acked + (a.comment ? ' · ' + a.comment : '')));
  }
  return li;
}

async function load() {
  const list = (await U.get('/api/alerts', state ? {state} : {})) || [];
  $('#alerts-title').text('告警 (' + list.length + ')');
  $('#alert-list')
      .empty()
      .append(list.length ? list.map(alertRow) : $('<li class="empty">没有告警</li>'));
}

function acknowledge(a) {
  const comment =
      $('<textarea class="ack-comment" maxlength="1024" placeholder="备注（可选）"></textarea>');
  U.dialog('确认告警：' + a.title, comment, [
    {text: '取消'},
    {
      text: '确认',
      cls: 'primary',
      click: async () => {
        await U.post('/api/alerts/ack', {id: a.id, comment: comment.val()});
        U.toast('已确认');
        await load();
      },
    },
  ]);
}

$('#states').on('click keydown', '.chip', (e) => {
  if (e.type === 'keydown' && e.key !== 'Enter' && e.key !== ' ') return;
  $('#states .chip').removeClass('on');
  state = $(e.currentTarget).addClass('on').data('state');
  load();
});
load();
})();
