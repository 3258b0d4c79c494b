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
  <div class="chart-bar dep-range">
    <label for="dep-from">从</label><input type="date" id="dep-from">
    <label for="dep-to">到</label><input type="date" id="dep-to">
  </div>
  <div class="chart-bar dep-links">
    <a class="tool" id="dep-csv" download title="Camtrap DP deployments.csv"><i class="bi bi-download"></i><span>deployments.csv</span></a>
    <a class="tool" id="dep-pkg" download title="Camtrap DP datapackage.json"><i class="bi bi-download"></i><span>datapackage.json</span></a>
    <a class="tool" id="dep-camop" download title="camtrapR 相机工作表"><i class="bi bi-download"></i><span>camtrapR CamOp</span></a>
  </div>
  <div class="dep-note fgray">最多400天；同时保存前两个文件即为一个Camtrap DP数据包的布设部分。</div>
</section>`);
$(box).append(card);
$('#dep-from').val(dashed(from));
$('#dep-to').val(dashed(today));

function update() {
  const q = '?from=' + $('#dep-from').val().replaceAll('-', '') + '&to=' +
      $('#dep-to').val().replaceAll('-', '');
  const name = encodeURIComponent(net);
  $('#dep-csv').attr('href', '/api/network/deployments/' + name + '.csv' + q);
  $('#dep-pkg').attr('href', '/api/network/datapackage/' + name + '.json' + q);
  $('#dep-camop').attr('href', '/api/network/camop/' + name + '.csv' + q);
}
$('#dep-from, #dep-to').on('change', update);
update();
})();
