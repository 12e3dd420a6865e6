// The sentence of an auto-generation pause names the slot that stopped it as the canvas names
// its node, never by an id. The host is a fake that answers the commands the lookup sends.
import assert from 'node:assert/strict';
import test from 'node:test';

const NODE_ID = 'node-mxpwpx7w-4k2';
let host;
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => Promise.resolve(JSON.stringify(host(command, JSON.parse(text)))),
    listen: () => () => {},
  },
};
const { paidAlready, pauseSentence, readAutoGeneration, turnAutoGenerationOn } = await import('../../web/canvas/auto-switch.js');
const { describeError } = await import('../../web/lib/messages.js');

// A host where auto-generation paused on `slotId`, a slot of `slotNode` (its instance key) in a
// project whose saved canvas holds `nodes`.
function pausedOn(slotId, slotNode, nodes) {
  const project = { id: 'p1', name: 'Spring fair', revision: 2, document: { title: 'Spring fair', canvasScene: { id: 's', nodes, edges: [] } } };
  return (command) => {
    switch (command) {
      case 'autoGenerationView.get':
        return { inForce: { pauseOnFailure: true }, status: { enabled: true }, slots: [] };
      case 'plugins.logs':
        return [
          '2026-01-01T10:00:00+00:00 scheduler.enabled',
          `2026-01-01T10:00:05+00:00 scheduler.failed slot=${slotId} attempt=3 exhausted=true error=http_timeout`,
        ];
      case 'projects.list':
        return [project];
      case 'workbench.slots.list':
        return slotNode ? [{ id: slotId, projectId: 'p1', definitionId: 'canvas.node', instanceKey: slotNode }] : [];
      default:
        throw new Error(`unexpected ${command}`);
    }
  };
}

test('a pause names its slot by the name its node has on the canvas', async () => {
  const why = describeError('http_timeout').sentence;
  const node = (title, type = 'note') => ({ id: NODE_ID, type, title, position: { x: 0, y: 0 }, size: { width: 220, height: 120 }, zIndex: 0, data: {} });
  const cases = [
    ['a titled node', 'slot-1', NODE_ID, [node('Poster')], 'the slot of “Poster” in “Spring fair”'],
    ['an untitled node, by its kind', 'slot-2', NODE_ID, [node('', 'prompt')], 'the slot of “prompt” in “Spring fair”'],
    ['a node gone from the saved canvas', 'slot-3', NODE_ID, [], 'the slot of a node no longer on the saved canvas of “Spring fair”'],
    ['a slot found in no project', 'slot-4', null, [node('Poster')], 'a slot'],
  ];
  for (const [what, slotId, slotNode, nodes, which] of cases) {
    host = pausedOn(slotId, slotNode, nodes);
    const { pause } = await readAutoGeneration('p1');
    const sentence = pauseSentence(pause);
    assert.equal(sentence, `Auto-generation is paused: ${which} failed 3 times. ${why}`, what);
    assert.ok(!sentence.includes(NODE_ID) && !sentence.includes(slotId), `${what}: no id in “${sentence}”`);
  }
});

test('a second press of Turn on while the first is under way turns it on once, with one question at most', async () => {
  const sent = [];
  host = (command) => {
    sent.push(command);
    if (command === 'projects.list') return [];
    if (command === 'plugins.enable') return { id: 'pelm.auto-generation', enabled: true };
    throw new Error(`unexpected ${command}`);
  };
  const [first, second] = await Promise.all([turnAutoGenerationOn(), turnAutoGenerationOn()]);
  assert.deepEqual([first, second], [true, true]);
  assert.deepEqual(sent, ['projects.list', 'plugins.enable']);
  // Once it is done, a later press asks again.
  await turnAutoGenerationOn();
  assert.deepEqual(sent, ['projects.list', 'plugins.enable', 'projects.list', 'plugins.enable']);
});

test('the turn-on question says what cut off a Run now, and which still run', () => {
  const item = (title, { running = false, interrupted = false, closed = false } = {}) => ({ title, projectName: 'Fair', running, interrupted, closed });
  const cases = [
    ['cut off by the end', [item('A', { interrupted: true })], 'but the program ended before its result came: “A” (Fair)'],
    ['cut off by its window', [item('A', { interrupted: true, closed: true })], 'but its window closed before its result came'],
    ['both', [item('A', { interrupted: true }), item('B', { interrupted: true, closed: true })], 'but the program ended or their windows closed before their results came'],
    ['one shown, one running', [item('A'), item('B', { running: true })], 'already show a Run now result of their saved settings or are still running one: “A” (Fair), “B” (Fair, still running)'],
    ['all running', [item('A', { running: true })], 'This slot is running a Run now of its saved settings, already paid for: “A” (Fair)'],
  ];
  for (const [what, stake, said] of cases) assert.ok(paidAlready(stake).includes(said), `${what}: ${paidAlready(stake)}`);
});
