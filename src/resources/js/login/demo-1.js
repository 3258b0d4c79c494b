/* The log-in pages' animated background: points drifting under tweens, joined by faint lines
 * when they come close, like a network of stations and cameras in a forest at night. */
(function() {
'use strict';
const canvas = document.getElementById('backdrop');
if (!canvas || !window.gsap) return;
const ctx = canvas.getContext('2d');
const reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
let width = 0;
let height = 0;
let points = [];

function drift(p) {
  gsap.to(p, {
    duration: 2 + Math.random() * 3,
    x: p.ox - 40 + Math.random() * 80,
    y: p.oy - 40 + Math.random() * 80,
    ease: 'circ.inOut',
    onComplete: () => drift(p),
  });
}

function build() {
  gsap.killTweensOf(points);
  width = canvas.width = window.innerWidth;
  height = canvas.height = window.innerHeight;
  const step = Math.max(60, Math.min(width, height) / 6);
  points = [];
  for (let x = 0; x < width + step; x += step) {
    for (let y = 0; y < height + step; y += step) {
      const px = x + Math.random() * step;
      const py = y + Math.random() * step;
      points.push({x: px, y: py, ox: px, oy: py, r: 1.5 + Math.random() * 2});
    }
  }
  if (!reduced) points.forEach(drift);
}

function frame() {
  ctx.clearRect(0, 0, width, height);
  const near = 140 * 140;
  for (let i = 0; i < points.length; i++) {
    const a = points[i];
    for (let j = i + 1; j < points.length; j++) {
      const b = points[j];
      const d = (a.x - b.x) ** 2 + (a.y - b.y) ** 2;
      if (d < near) {
        ctx.strokeStyle = 'rgba(190, 235, 210,' + (0.35 * (1 - d / near)).toFixed(3) + ')';
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }
    ctx.fillStyle = 'rgba(220, 245, 230, .8)';
    ctx.beginPath();
    ctx.arc(a.x, a.y, a.r, 0, Math.PI * 2);
    ctx.fill();
  }
  requestAnimationFrame(frame);
}

window.addEventListener('resize', build);
build();
requestAnimationFrame(frame);
})();
