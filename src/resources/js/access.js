/* What the signed-in user may do (/api/access/me): the pages hide the buttons of writes that the
 * user's role does not allow in a network. The service refuses such writes anyway; this only
 * keeps them from being offered. */
(function(global) {
'use strict';

const LEVELS = {viewer: 1, ranger: 2, admin: 3};
// The caller's roles; null until known, and when they cannot be asked (every button stays).
let me = null;
const ready = U.get('/api/access/me').then((m) => (me = m), () => null);

// The level of the caller's role in `network`: 0 none, 1 viewer, 2 ranger, 3 admin.
function levelIn(network) {
  if (!me || me.unrestricted) return 3;
  return Math.max(LEVELS[me.all] || 0, LEVELS[(me.networks || {})[network]] || 0);
}

// The device page of `d` (/api/device/info): ignoring needs a ranger, an alias and remote
// commands an administrator.
async function device(d) {
  await ready;
  const level = levelIn(d.network);
  if (level < 2) $('#btn-eye').prop('hidden', true);
  if (level < 3) {
    $('[data-tab=commands]').prop('hidden', true);
    $('.alias-row').off('click').removeClass('link').removeAttr('tabindex title');
    $('.alias-row .more').remove();
  }
  document.body.dataset.access = String(level);  // the level the page was fitted to
}

// The overview: the administration page's link for administrators of every network.
async function overview() {
  await ready;
  $('#btn-access').prop('hidden', !(me && (me.unrestricted || me.all === 'admin')));
}

global.Access = {ready, levelIn, device, overview};
if ($('#btn-access').length) overview();
})(window);
