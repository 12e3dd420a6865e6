// The floor of a panned frame in this webview: the board's rectangles filled on a 2D canvas
// at zoom 1, the camera moved by a step each animation frame. minimalPan(rects, origin, step,
// frames) answers the intervals between the frames; rects are [x, y, width, height, type].
const COLOURS = { note: '#f4d35e', prompt: '#7cc6fe' };
window.minimalPan = (rects, origin, step, frames) => new Promise((resolve) => {
  const canvas = document.querySelector('canvas');
  document.body.style.margin = '0';
  document.body.style.overflow = 'hidden';
  const ratio = window.devicePixelRatio || 1;
  canvas.style.width = `${window.innerWidth}px`;
  canvas.style.height = `${window.innerHeight}px`;
  canvas.width = Math.round(window.innerWidth * ratio);
  canvas.height = Math.round(window.innerHeight * ratio);
  const ctx = canvas.getContext('2d');
  const intervals = [];
  let last = 0;
  let moved = 0;
  const draw = () => {
    const x = origin[0] + step[0] * moved;
    const y = origin[1] + step[1] * moved;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.fillStyle = '#f6f7fb';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    for (const [left, top, width, height, type] of rects) {
      ctx.fillStyle = COLOURS[type] || '#d6d6d6';
      ctx.fillRect(x + left, y + top, width, height);
    }
  };
  const tick = (now) => {
    if (last) intervals.push(now - last);
    last = now;
    if (moved === frames) {
      resolve(intervals);
      return;
    }
    moved += 1;
    draw();
    requestAnimationFrame(tick);
  };
  draw();
  requestAnimationFrame(tick);
});
