/* Networks overview: the overview list, the alarm-event panel and the networks pop-up. */
(function() {
'use strict';

async function loadOverview() {
  const items = await U.get('/api/networks');
  $('#overview-list').empty().append(U.infoList(items));
}

function eventRow(ev) {
  const li = $('<li class="event"></li>');
  const head = $('<div class="ev-head"></div>');
  head.append($('<i class="bi"></i>')
                  .addClass(ev.icon || 'bi-info-circle')
                  .addClass(U.levelClass(Number(ev.level))));
  head.append($('<span class="ev-title"></span>').text(ev.title || '（无标题）'));
  head.append($('<span class="ev-time"></span>').text(ev.time || ''));
  const detail = $('<div class="ev-detail" hidden></div>').text(ev.detail || '');
  const from = $('<div class="ev-from"></div>').text('来源：' + (ev.from || ''));
  li.append(head, detail, from);
  li.on('click', () => detail.prop('hidden', !detail.prop('hidden')));
  return li;
}

async function loadEvents() {
  const events = (await U.get('/api/event')) || [];
  $('#events-title').text('服务异常提醒 (' + events.length + ')');
  $('#event-list').empty().append(events.map(eventRow));
  $('#events').prop('hidden', events.length === 0);
}

async function showNetworks() {
  const nets = (await U.get('/api/network')) || [];
  const links = nets.map((n) => ({
                           caption: n.title || n.name,
                           uri: './network.html?network=' + encodeURIComponent(n.name),
                         }));
  if (!links.length) {
    U.toast('暂无网络');
    return;
  }
  U.sheet('全部网络 (' + links.length + ')', links);
}

function onActivate(el, fn) {
  $(el).on('click', fn).on('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      fn();
    }
  });
}

onActivate('#events-head', () => $('#events').toggleClass('collapsed'));
onActivate('#overview-head', showNetworks);
U.tabs('.tabs');
loadOverview();
loadEvents();
})();
