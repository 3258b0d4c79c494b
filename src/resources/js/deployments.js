/* The deployment downloads of a network for analysis: Camtrap DP (deployments.csv and its
 * datapackage.json) and the camtrapR camera operation table, for a date range. Fills the
 * element #deployment-exports of the network page. */
(function() {
'use strict';

const box = document.getElementById('deployment-exports');
const net = U.query('network');
if (!box || !net) return;

// YYYY-MM-DD of a local date.
function dashed(d) {
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

const today = new Date();
const from = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 89);
const card = $(`<section class="card">
  <div class="card-head"><i class="bi bi-file-earmark-spreadsheet c-green"></i>
    <span class="grow">布设导出（分析用）</span></div>
  <div class="chart-bar">
    <label for="dep-from">从</label><input type="date" id="dep-from">
    <label for="dep-to">到</label><input type="date" id="dep-to">
  </div>
  <div class="chart-bar dep-links">
    <a class="tool" id="dep-csv" download title="Camtrap DP deployments.csv"><i class="bi bi-download"></i><span>deployments.csv</span></a>
    <a class="tool" id="dep-pkg" download title="Camtrap DP datapackage.json"><i class="bi bi-download"></i><span>datapackage.json</span></a>
    <a class="tool" id="dep-camop" download title="camtrapR 相机工作表"><i class="bi bi-download"></i><span>camtrapR CamOp</span></a>
  </div>
  <div class="dep-note c-red" id="dep-range-error" hidden>请选择不超过400天的日期范围</div>
  <div class="dep-note fgray">最多400天；同时保存前两个文件即为一个Camtrap DP数据包的布设部分。</div>
</section>`);
$(box).append(card);
$('#dep-from').val(dashed(from));
$('#dep-to').val(dashed(today));

// The links for the chosen range; none while it is empty, reversed or longer than 400 days.
function update() {
  const a = $('#dep-from').val(), b = $('#dep-to').val();
  const days = (Date.parse(b) - Date.parse(a)) / 86400000 + 1;
  const ok = a && b && days >= 1 && days <= 400;
  $('#dep-range-error').prop('hidden', !!ok);
  const links = {'#dep-csv': 'deployments', '#dep-pkg': 'datapackage', '#dep-camop': 'camop'};
  for (const [sel, what] of Object.entries(links)) {
    if (!ok) {
      $(sel).removeAttr('href');
      continue;
    }
    const ext = what === 'datapackage' ? '.json' : '.csv';
    $(sel).attr(
        'href',
        '/api/network/' + what + '/' + encodeURIComponent(net) + ext +
            '?from=' + a.replace(/-/g, '') + '&to=' + b.replace(/-/g, ''));
  }
}
$('#dep-from, #dep-to').on('change', update);
update();
})();
