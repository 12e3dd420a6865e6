// A slot node's state drawn over the node on the canvas: a pill with the state at its top right,
// a veil with the progress while it runs, and a failure written along its bottom.
import { describeError } from '../lib/messages.js';
import { BADGE_FONT, BADGE_PADDING, badgeBox } from './labels.js';
import { STATE_LABELS, UNREACHED } from './slot-state.js';

export const STATE_COLOURS = {
  draft: '#8a93a8',
  ready: '#2f8f5b',
  blocked: '#b7791f',
  queued: '#6b5bd6',
  running: '#4f7cff',
  result: '#1f7a8c',
  failed: '#c53030',
  interrupted: '#c05621',
  cancelled: '#6b7280',
  unsent: '#9a6b1f',
};

// A slot's failures as a sentence: how often auto-generation tried (the host's count), what the
// failure means, and what comes next.
export function failureLine(state) {
  const times = !state.attempts ? '' : state.attempts === 1 ? ' once' : ` ${state.attempts} times`;
  const next = state.state === 'queued' ? ' Auto-generation tries again.' : state.state === 'running' ? ' Auto-generation is trying again.' : '';
  const sentence = state.unreached ? UNREACHED : describeError(state.error).sentence;
  return `Failed${times}: ${sentence}${next}`;
}

// Draws `state` ({state, percent?, error?}) over the node of the planned item `item`; `again()`
// asks for another frame (a bar that sweeps).
export function drawSlotState(ctx, item, lod, state, again) {
  if (lod < 2 || !state) return;
  const colour = STATE_COLOURS[state.state] || STATE_COLOURS.draft;
  if (state.state === 'running') drawRunning(ctx, item, state, colour, again);
  const label = state.state === 'running' && state.percent > 0
    ? `running ${Math.round(state.percent)}%` : STATE_LABELS[state.state];
  // Where the badge goes is labels.js's (titles and labels keep clear of it).
  ctx.font = BADGE_FONT;
  ctx.textBaseline = 'middle';
  const box = badgeBox(item, item.band ?? 26, ctx.measureText(label).width);
  if (!box) return;
  ctx.fillStyle = colour;
  ctx.beginPath();
  ctx.roundRect(box.x, box.y, box.width, box.height, box.height / 2);
  ctx.fill();
  ctx.fillStyle = '#ffffff';
  ctx.fillText(label, box.x + BADGE_PADDING / 2, box.y + box.height / 2 + 0.5);
  if (state.error && state.state !== 'running') drawFailure(ctx, item, state, colour);
}

// A veil over the node's body with the progress; without a figure the bar sweeps.
function drawRunning(ctx, item, state, colour, again) {
  const band = item.band ?? Math.min(item.h, 26);
  const top = item.y + band;
  const height = item.h - band;
  if (height <= 8) return;
  ctx.fillStyle = 'rgba(236, 241, 255, 0.82)';
  ctx.fillRect(item.x + 1, top, item.w - 2, height - 1);
  // 0% is what a request reports before it knows: the bar then sweeps.
  const percent = state.percent > 0 ? state.percent : null;
  ctx.fillStyle = colour;
  ctx.font = '600 12px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'center';
  ctx.fillText(percent !== null ? `Generating… ${Math.round(percent)}%` : 'Generating…', item.x + item.w / 2, top + height / 2 - 6);
  ctx.textAlign = 'left';
  const barWidth = Math.max(0, item.w - 40);
  ctx.fillStyle = '#d5ddf5';
  ctx.fillRect(item.x + 20, top + height / 2 + 6, barWidth, 4);
  ctx.fillStyle = colour;
  const share = percent !== null ? percent / 100 : ((performance.now() / 1200) % 1);
  if (percent !== null) ctx.fillRect(item.x + 20, top + height / 2 + 6, barWidth * share, 4);
  else ctx.fillRect(item.x + 20 + barWidth * share * 0.75, top + height / 2 + 6, barWidth * 0.25, 4);
  if (percent === null) again();
}

// A failure written along the bottom of its node: how often, and what it means.
function drawFailure(ctx, item, state, colour) {
  const band = item.band ?? Math.min(item.h, 26);
  if (item.h - band < 24) return;
  const line = state.state === 'interrupted' ? 'Interrupted: select it to retry' : failureLine(state);
  ctx.font = '500 11px system-ui, sans-serif';
  let shown = line;
  const room = item.w - 16;
  if (ctx.measureText(shown).width > room) {
    while (shown.length > 1 && ctx.measureText(`${shown}…`).width > room) shown = shown.slice(0, -1);
    shown = `${shown}…`;
  }
  ctx.fillStyle = 'rgba(255, 245, 245, 0.92)';
  ctx.fillRect(item.x + 1, item.y + item.h - 21, item.w - 2, 20);
  ctx.fillStyle = colour;
  ctx.textBaseline = 'middle';
  ctx.fillText(shown, item.x + 8, item.y + item.h - 11);
}
