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
const {
  dueCount, paidAlready, pauseSentence, readAutoGeneration, runsAgain, slotsAtStake, stakeKind, stakeMessage, turnAutoGenerationOn,
} = await import('../../web/canvas/auto-switch.js');
const { describeError } = await import('../../web/lib/messages.js');

// A host where auto-generation paused on `slotId`, a slot of `slotNode` (its instance key) in a
// project whose saved canvas holds `nodes`; the view of p1 counts `tries` failed tries of it (none:
// it does not list the slot), a view of no project lists no slot.
function pausedOn(slotId, slotNode, nodes, tries = 2) {
  const project = { id: 'p1', name: 'Spring fair', revision: 2, document: { title: 'Spring fair', canvasScene: { id: 's', nodes, edges: [] } } };
  return (command, payload) => {
    switch (command) {
      case 'autoGenerationView.get':
        return {
          inForce: { pauseOnFailure: true }, paused: true, status: { enabled: true },
          slots: payload && payload.projectId === 'p1' && tries !== null ? [{ id: slotId, revision: 1, tries }] : [],
        };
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
    assert.equal(sentence, `Auto-generation is paused: ${which} failed 2 times. ${why}`, what);
    assert.ok(!sentence.includes(NODE_ID) && !sentence.includes(slotId), `${what}: no id in “${sentence}”`);
  }
});

test('how many times a paused slot failed is the host\'s count of its tries, not the log\'s', async () => {
  const why = describeError('http_timeout').sentence;
  const poster = [{ id: NODE_ID, type: 'note', title: 'Poster', position: { x: 0, y: 0 }, size: { width: 220, height: 120 }, zIndex: 0, data: {} }];
  // [what, the host's tries (null: not listed), the project asked, how many times the sentence says]
  const cases = [
    ['three tries', 3, 'p1', ' 3 times'],
    ['one try', 1, 'p1', ' once'],
    ['none of its current revision (edited since)', 0, 'p1', ''],
    ['asked of no project: its own project\'s view counts', 4, null, ' 4 times'],
    ['listed by no view', null, 'p1', ''],
  ];
  for (const [index, [what, tries, projectId, times]] of cases.entries()) {
    host = pausedOn(`slot-t${index}`, NODE_ID, poster, tries);
    const { pause } = await readAutoGeneration(projectId);
    assert.equal(pauseSentence(pause), `Auto-generation is paused: the slot of “Poster” in “Spring fair” failed${times}. ${why}`, what);
  }
});

test('a second press of Turn on while the first is under way turns it on once, with one question at most', async () => {
  const sent = [];
  host = (command) => {
    sent.push(command);
    if (command === 'autoGenerationView.stakes') return { slots: [] };
    if (command === 'plugins.enable') return { id: 'pelm.auto-generation', enabled: true };
    throw new Error(`unexpected ${command}`);
  };
  const [first, second] = await Promise.all([turnAutoGenerationOn(), turnAutoGenerationOn()]);
  assert.deepEqual([first, second], [true, true]);
  assert.deepEqual(sent, ['autoGenerationView.stakes', 'plugins.enable']);
  // Once it is done, a later press asks again.
  await turnAutoGenerationOn();
  assert.deepEqual(sent, ['autoGenerationView.stakes', 'plugins.enable', 'autoGenerationView.stakes', 'plugins.enable']);
});

test('the slots at stake are one answer of the host, named by the open canvas and the stored ones at stake', async () => {
  const sent = [];
  const request = (requestId, state, road = 'run') => ({ at: 't', nodeId: 'n', paid: true, requestId, road, state });
  const node = (id, title) => ({ id, type: 'note', title, position: { x: 0, y: 0 }, size: { width: 220, height: 120 }, zIndex: 0, data: {} });
  host = (command, payload) => {
    sent.push(payload && payload.projectId ? `${command} ${payload.projectId}` : command);
    switch (command) {
      case 'autoGenerationView.stakes':
        return {
          slots: [
            { nodeId: 'a1', paidResult: true, projectId: 'open', request: request('gen_1', 'done'), revision: 2, slotId: 's1' },
            { nodeId: 'b1', paidResult: false, projectId: 'other', request: request('auto:other:s2:1:attempt:0', 'interrupted', 'auto'), revision: 1, slotId: 's2' },
            { nodeId: 'b9', paidResult: false, projectId: 'other', request: request('gen_3', 'cancelled'), revision: 4, slotId: 's3' },
          ],
        };
      case 'projects.listSummaries':
        return [{ id: 'open', name: 'Open one' }, { id: 'other', name: 'Other one' }, { id: 'idle', name: 'Nothing at stake' }];
      case 'projects.get':
        return { id: 'other', name: 'Other one', revision: 1, document: { canvasScene: { id: 's', nodes: [node('b1', 'Stored title')], edges: [] } } };
      default:
        throw new Error(`unexpected ${command}`);
    }
  };
  // The open canvas shows a title not saved yet.
  const openScene = { projectId: 'open', scene: { id: 'scene-open', nodes: [node('a1', 'Unsaved title')], edges: [] } };
  const known = new Map();
  const stake = await slotsAtStake(openScene, known);
  assert.deepEqual(stake.map((item) => [item.title, item.projectName, item.kind]), [
    ['Unsaved title', 'Open one', 'result'], ['Stored title', 'Other one', 'interrupted'], ['a node no longer on its canvas', 'Other one', 'cancelled'],
  ]);
  assert.deepEqual(sent, ['autoGenerationView.stakes', 'projects.listSummaries', 'projects.get other']);
  // Read again while the question is open: the host's one answer, the names already known.
  sent.length = 0;
  await slotsAtStake(openScene, known);
  assert.deepEqual(sent, ['autoGenerationView.stakes']);
});

test('the turn-on question says what each slot at stake has of a paid request, and offers running again only when there is one to run', () => {
  const item = (title, kind, road = 'run') => ({ title, projectName: 'Fair', kind, request: { road, state: kind === 'result' ? 'done' : kind } });
  const cases = [
    ['cut off', [item('A', 'interrupted')], 'This slot’s Run now of its saved settings was sent and paid for, but the program ended before its result came: “A” (Fair)', true],
    ['auto-generation\'s run cut off', [item('A', 'interrupted', 'auto')], 'This slot’s auto-generation run of its saved settings was sent and paid for, but the program ended', true],
    ['one shown, one running', [item('A', 'result'), item('B', 'running')], 'or had one cut off or cancelled: “A” (Fair), “B” (Fair, still running)', true],
    ['all running', [item('A', 'running')], 'This slot is running a Run now of its saved settings, already paid for: “A” (Fair)', false],
    ['all running, two roads', [item('A', 'running'), item('B', 'running', 'auto')], 'These 2 slots are running a request of their saved settings, already paid for', false],
    ['a result', [item('A', 'result')], 'This slot has a Run now result of its saved settings: “A” (Fair)', true],
    ['cancelled', [item('A', 'cancelled')], 'This slot’s latest request of its saved settings was cancelled: “A” (Fair)', true],
    ['cancelled and cut off', [item('A', 'cancelled'), item('B', 'interrupted')], '“A” (Fair, cancelled), “B” (Fair, cut off)', true],
    ['sent, never answered', [item('A', 'unanswered', 'auto')], 'This slot’s auto-generation run of its saved settings was sent, and no answer came: “A” (Fair)', true],
    ['never answered and cut off', [item('A', 'unanswered'), item('B', 'interrupted')], '“A” (Fair, sent, no answer), “B” (Fair, cut off)', true],
  ];
  for (const [what, stake, said, again] of cases) {
    assert.ok(paidAlready(stake).includes(said), `${what}: ${paidAlready(stake)}`);
    assert.equal(runsAgain(stake), again, what);
  }
});

test('a slot held for a send that got no answer is told apart from a result', () => {
  const cases = [
    // [what, latest request, kind]
    ['failed after it left', { state: 'failed', attempts: 1 }, 'unanswered'],
    ['a result of a Run now', { state: 'done', attempts: 1 }, 'result'],
    ['failed before anything left (held by a Run now result)', { state: 'failed', attempts: 0 }, 'result'],
    ['cut off', { state: 'interrupted', attempts: 1 }, 'interrupted'],
  ];
  for (const [what, request, kind] of cases) assert.equal(stakeKind({ request }), kind, what);
});

test('the turn-on question says how many other due slots of the open project run either way, as the host counts them', () => {
  const slot = (due, held = null) => ({ due, held });
  const held = { reason: 'paidResult', requestId: null, road: 'run', attempts: 0 };
  const stake = [{ title: 'A', projectName: 'Fair', kind: 'result', request: { road: 'run', state: 'done' } }];
  const cases = [
    // [what, view's slots, count, words or null]
    ['none due', [slot(false), slot(true, held)], 0, null],
    ['one due besides the one held', [slot(true), slot(true, held)], 1, 'Turned on either way, it also runs the other slot of this project that is due now (1 paid request).'],
    ['three due', [slot(true), slot(true), slot(true), slot(false)], 3, 'Turned on either way, it also runs the 3 other slots of this project that are due now (3 paid requests).'],
  ];
  for (const [what, slots, count, words] of cases) {
    assert.equal(dueCount({ slots }), count, what);
    const message = stakeMessage(stake, dueCount({ slots }));
    if (words) assert.ok(message.endsWith(words), `${what}: ${message}`);
    else assert.doesNotMatch(message, /due now/, what);
  }
  assert.equal(dueCount(null), 0);
});
