/* The log-in page: the methods and fields that the user-management service describes
 * (GET /api/login/spec), the code button of fields that carry an action, and the log-in. */
(function() {
'use strict';

const ICONS = {
  user: 'bi-person-fill',
  person: 'bi-person-fill',
  key: 'bi-key-fill',
  lock: 'bi-lock-fill',
  phone: 'bi-phone-fill',
  mobile: 'bi-phone-fill'
};
let methods = [];

function iconOf(name) {
  return ICONS[String(name || '').toLowerCase()] || 'bi-input-cursor-text';
}

function actionButton(act) {
  const btn = $('<button type="button" class="btn ghost act-btn"></button>')
                  .text(act.caption || '获取验证码');
  btn.on('click', async () => {
    const mobile = String($('#login-fields [name=mobile]').val() || '').trim();
    if (!mobile) {
      U.toast('请输入手机号');
      return;
    }
    btn.prop('disabled', true);
    try {
      await U.post(act.url, {mobile});
    } catch (e) {
      btn.prop('disabled', false);
      return;
    }
    U.toast('验证码已发送');
    const seconds = Number(act.cooldown) > 0 ? Number(act.cooldown) : 60;
    U.countdown(btn, seconds, (n) => '重新发送(' + n + 's)', '获取验证码');
  });
  return btn;
}

function showFields() {
  const m = methods.find((x) => String(x.id) === $('#login-type').val());
  const box = $('#login-fields').empty();
  for (const f of (m && m.args) || []) {
    const label = $('<label class="field"></label>');
    label.append($('<i class="bi"></i>').addClass(iconOf(f.icon)));
    const input = $('<input>').attr({
      type: f.type || 'text',
      name: f.id,
      placeholder: f.hint || f.label || '',
      'aria-label': f.label || f.hint || f.id,
      autocomplete: f.type === 'password' ? 'current-password' : 'on',
    });
    if (f.value) input.val(f.value);
    label.append(input);
    if (f.action && f.action.url) label.append(actionButton(f.action));
    box.append(label);
  }
}

async function loadSpec() {
  const spec = await U.get('/api/login/spec');
  methods = (spec && spec.auths) || [];
  const select = $('#login-type').empty();
  for (const m of methods) select.append($('<option></option>').val(String(m.id)).text(m.type));
  select.on('change', showFields);
  showFields();
}

$('#login-form').on('submit', async (e) => {
  e.preventDefault();
  const btn = $('#login-btn').prop('disabled', true);
  try {
    await U.post('/api/login', e.target);
    location.href = './index.html?time=' + U.randomText(10);
  } catch (err) {
    btn.prop('disabled', false);
  }
});
loadSpec();
})();
