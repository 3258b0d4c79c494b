/* WeChat account binding: a one-time code by SMS, a log-in with it, then the binding of the
 * page's openid to that account. */
(function() {
'use strict';

const openid = U.query('openid');
const form = document.getElementById('reg-form');

// The Enter key does not submit the form.
$(form).on('submit', (e) => e.preventDefault()).on('keydown', 'input', (e) => {
  if (e.key === 'Enter') e.preventDefault();
});

$('#otp-btn').on('click', async function() {
  const btn = $(this).prop('disabled', true);
  let reply;
  try {
    reply = await U.post('/api/um/otp', form, {whole: true});
  } catch (e) {
    btn.prop('disabled', false);
    return;
  }
  if (Number(reply.code) !== 200) {
    btn.prop('disabled', false);
    return;
  }
  U.toast(reply.mesg || '验证码已发送');
  U.countdown(btn, 60, (n) => n + '秒后重发', '获取验证码');
});

$('#reg-btn').on('click', async function() {
  if (!openid) {
    U.toast('缺少微信身份，请从公众号菜单进入');
    return;
  }
  const btn = $(this).prop('disabled', true);
  try {
    await U.post('/api/login', form);
    const fields = new FormData(form);
    fields.set('openid', openid);
    await U.post('/api/register', fields);
    location.href = './index.html';
  } catch (e) {
    btn.prop('disabled', false);
  }
});
})();
