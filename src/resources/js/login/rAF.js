/* requestAnimationFrame for old in-app browsers: the prefixed forms, else a 60 Hz timer. */
(function(w) {
'use strict';
if (w.requestAnimationFrame && w.cancelAnimationFrame) return;
const raf = w.webkitRequestAnimationFrame || w.mozRequestAnimationFrame;
const caf = w.webkitCancelAnimationFrame || w.mozCancelAnimationFrame;
if (raf && caf) {
  w.requestAnimationFrame = raf;
  w.cancelAnimationFrame = caf;
  return;
}
let last = 0;
w.requestAnimationFrame = function(cb) {
  const now = Date.now();
  const wait = Math.max(0, 16 - (now - last));
  last = now + wait;
  return setTimeout(() => cb(last), wait);
};
w.cancelAnimationFrame = function(id) {
  clearTimeout(id);
};
})(window);
