// A result stored into a project that is not open: written at the revision read, a conflict read
// again and tried once more, never overwritten. The host is a fake that keeps one project.
import assert from 'node:assert/strict';
import test from 'node:test';

let host;
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => {
      try {
        // A send answers when its request does (host.sending).
        if (command === 'paidRequests.send') {
          return host.sending(JSON.parse(text)).then((answer) => JSON.stringify(answer), (error) => Promise.reject(error.message));
        }
        return Promise.resolve(JSON.stringify(host.answer(command, JSON.parse(text))));
      } catch (error) {
        return Promise.reject(error.message);
      }
    },
    listen: () => () => {},
  },
};
const {
  cancelRequest, cancelledSending, deliverResult, failedPlaceholderChanges, storedResultSummary, placeholderNode, placeholderRequest, refusedBeforeSending,
  runRequest, storeResult, waitedRequests,
} = await import('../../web/canvas/generation-results.js');
const { resultChanges } = await import('../../web/canvas/slot-state.js');

const node = (id, data = { text: '' }) => ({
  id, type: 'prompt', title: id, position: { x: 0, y: 0 }, size: { width: 200, height: 150 }, zIndex: 0, data,
});

// A fake host with one stored project; `meddle` runs before each save (another writer).
function fakeHost({ meddle = () => {} } = {}) {
  const scene = { id: 'scene-p', projectId: 'p', revision: 3, nodes: [node('gen')], edges: [] };
  const fake = {
    record: { id: 'p', name: 'Asked here', revision: 5, document: { title: 'Asked here', canvasScene: scene } },
    saves: [],
    answer(command, payload) {
      if (command === 'projects.get') return structuredClone(fake.record);
      if (command === 'scene.applyCommand') {
        const next = structuredClone(payload.document);
        const { command: edit } = payload;
        if (edit.type === 'node.update') {
          const index = next.nodes.findIndex((item) => item.id === edit.nodeId);
          next.nodes[index] = { ...next.nodes[index], ...edit.changes };
        } else next.nodes.push(edit.node);
        next.revision += 1;
        return next;
      }
      if (command === 'projects.saveDocument') {
        meddle(fake);
        fake.saves.push(payload.expectedRevision);
        if (payload.expectedRevision !== fake.record.revision) throw new Error('project_revision_conflict');
        fake.record = { ...fake.record, revision: fake.record.revision + 1, document: payload.document };
        return fake.record;
      }
      if (command === 'paidRequests.cancel') {
        // A request in flight is cancelled (it had left: paid for) and its send fails so; one
        // that has ended is not.
        fake.cancels.push(payload.requestId);
        const flight = fake.flights.get(payload.requestId);
        if (!flight) return { cancelled: false, paid: false };
        fake.flights.delete(payload.requestId);
        // The real host answers the send once its invocation ends: at once when it had not
        // left, else when the remote answers (`holdsCancelled`).
        if (!fake.holdsCancelled) flight.reject(new Error('paid_request_cancelled:after_sending'));
        return { cancelled: true, paid: true };
      }
      throw new Error(`unexpected ${command}`);
    },
    cancels: [],
    sent: [],
    flights: new Map(), // request id -> {reject} of the sends not answered yet
    // The host's send: records what was asked and answers as `reply` does, or fails as a cancel
    // of it says.
    reply: () => Promise.resolve({ response: { text: 'drawn' } }),
    sending(payload) {
      fake.sent.push(payload);
      return new Promise((resolve, reject) => {
        fake.flights.set(payload.requestId, { reject });
        fake.reply(payload).then(resolve, reject).finally(() => fake.flights.delete(payload.requestId));
      });
    },
  };
  return fake;
}

// Another writer adds a node of its own, `times` times.
const otherWriter = (times) => {
  let left = times;
  return (fake) => {
    if (left-- <= 0) return;
    const scene = fake.record.document.canvasScene;
    scene.nodes.push(node(`theirs-${left}`));
    fake.record = { ...fake.record, revision: fake.record.revision + 1 };
  };
};

const result = {
  asset: { id: 'asset_1', name: 'r.png', mime: 'image/png', width: 64, height: 48 },
  prompt: 'a green triangle', model: 'fake-image', kind: 'image', slotId: null, requestId: 'gen_1',
};
const origin = { projectId: 'p', nodeId: 'gen' };

test('a result is stored on its node at the revision read', async () => {
  host = fakeHost();
  const saved = await storeResult(origin, result);
  assert.deepEqual(host.saves, [5]);
  const stored = saved.document.canvasScene;
  assert.equal(stored.revision, 4);
  assert.equal(stored.nodes[0].data.assetId, 'asset_1');
  assert.equal(stored.nodes[0].data.generation.prompt, 'a green triangle');
});

test('a conflict is read again and tried once: the other writer\'s node stays', async () => {
  host = fakeHost({ meddle: otherWriter(1) });
  const saved = await storeResult(origin, result);
  assert.deepEqual(host.saves, [5, 6]);
  assert.deepEqual(saved.document.canvasScene.nodes.map((item) => item.id), ['gen', 'theirs-0']);
  assert.equal(saved.document.canvasScene.nodes[0].data.assetId, 'asset_1');
});

test('a second conflict gives up and overwrites nothing', async () => {
  host = fakeHost({ meddle: otherWriter(2) });
  await assert.rejects(storeResult(origin, result), /project_revision_conflict/);
  assert.deepEqual(host.saves, [5, 6]);
  assert.deepEqual(host.record.document.canvasScene.nodes.map((item) => item.id), ['gen', 'theirs-1', 'theirs-0']);
  assert.equal(host.record.document.canvasScene.nodes[0].data.assetId, undefined);
});

test('a node that is gone gets a new result node', async () => {
  host = fakeHost();
  const saved = await storeResult({ projectId: 'p', nodeId: 'deleted' }, result);
  const nodes = saved.document.canvasScene.nodes;
  assert.equal(nodes.length, 2);
  assert.equal(nodes[1].type, 'image');
  assert.equal(nodes[1].title, 'a green triangle');
});

test('a result whose project was deleted meanwhile says so, and asks nobody to save anything', async () => {
  host = fakeHost();
  host.record = null;
  const answer = host.answer;
  host.answer = (command, payload) => (command === 'projects.get' ? null : answer(command, payload));
  assert.deepEqual(await deliverResult(null, origin, result), { road: 'gone', origin });
  // Nor does its failure, which has no node left to mark.
  host.reply = () => Promise.reject(new Error('PelmAPI quota exceeded'));
  await assert.rejects(runRequest({ origin, editor: null, details: { model: 'm', kind: 'image', prompt: 'p', slotId: null, media: [] } }), /quota/);
  assert.deepEqual(host.saves, []);
});

test('a failed request\'s placeholder is stored as failed, never as waiting, and keeps its request', async () => {
  host = fakeHost();
  const request = { model: 'fake-image', kind: 'image', prompt: 'a green triangle', parameters: { seed: 7 } };
  const placeholder = { ...placeholderNode(request, { x: 0, y: 0 }, 1), id: 'gen' };
  host.record.document.canvasScene.nodes = [placeholder];
  host.reply = () => Promise.reject(new Error('PelmAPI quota exceeded'));
  const failing = runRequest({ origin, details: { ...request, slotId: null, media: [] }, editor: null });
  await assert.rejects(failing, /quota exceeded/);
  const [stored] = host.record.document.canvasScene.nodes;
  assert.equal(stored.data.pending, undefined);
  assert.equal(stored.data.failed.error, 'PelmAPI quota exceeded');
  assert.deepEqual(stored.data.request, request);
  assert.equal(stored.title, 'a green triangle');
  // A retry's result leaves neither mark behind.
  const done = resultChanges(stored, { ...result, prompt: request.prompt });
  assert.equal('pending' in done.data || 'failed' in done.data, false);
});

test('a placeholder saved before it kept its request is retried with its prompt and kind', () => {
  const cases = [
    { node: { type: 'image', data: { text: 'a cat', pending: true } }, want: { model: '', kind: 'image', prompt: 'a cat' } },
    { node: { type: 'note', data: { text: 'a poem', pending: true } }, want: { model: '', kind: 'text', prompt: 'a poem' } },
  ];
  for (const { node: given, want } of cases) assert.deepEqual(placeholderRequest(given), want, given.type);
  const failed = failedPlaceholderChanges({ type: 'note', title: 'Generating: a poem', data: { text: 'a poem', pending: true } }, 'interrupted');
  assert.deepEqual(failed.data.request, { model: '', kind: 'text', prompt: 'a poem' });
});

test('this window waits for its requests until their sends are answered, however they end', async () => {
  host = fakeHost();
  const answers = new Map();
  host.reply = (payload) => new Promise((resolve, reject) => { answers.set(payload.requestId, { resolve, reject }); });
  const start = (requestId, slotId) => runRequest({
    requestId, origin, editor: slotId ? {} : null,
    details: { model: 'fake-image', kind: 'image', prompt: 'a red circle', slotId, revision: 3, media: [] },
  });
  const failing = start('gen_failing', 'slot_a');
  const cancelled = start('gen_dropped', 'slot_d');
  const refused = start('gen_refused', 'slot_f');
  const free = start('gen_free', null);
  assert.deepEqual([...waitedRequests()].sort(), ['gen_dropped', 'gen_failing', 'gen_free', 'gen_refused']);
  while (answers.size < 4) await new Promise((resolve) => { setTimeout(resolve, 1); });
  // Cancelled (here or in any window): the host fails its send so, and its answer is dropped.
  await cancelRequest('gen_dropped');
  assert.deepEqual(await cancelled, { request: { requestId: 'gen_dropped' }, outcome: null, cancelled: 'after' });
  assert.deepEqual([...waitedRequests()].sort(), ['gen_failing', 'gen_free', 'gen_refused']);
  answers.get('gen_failing').reject(new Error('PelmAPI quota exceeded'));
  await assert.rejects(failing, /quota exceeded/);
  // The host's gate said no: nothing went out, and this window waits for nothing of it.
  answers.get('gen_refused').reject(new Error('This slot’s Run now is already running (paid for once): its node shows the result when it comes.'));
  await assert.rejects(refused, /already running/);
  assert.deepEqual([...waitedRequests()], ['gen_free']);
  answers.get('gen_free').resolve({ response: { text: 'free' } });
  await free;
  assert.deepEqual([...waitedRequests()], []);
});

test('a request goes to the host with what its rows record; a Run now names its node and slot revision', async () => {
  host = fakeHost();
  await runRequest({
    requestId: 'gen_run', origin: { projectId: 'p', sceneId: 'scene-p', nodeId: 'gen' }, editor: null, parameters: { seed: 4 },
    details: { model: 'fake-image', kind: 'image', prompt: 'a blue square', slotId: 'slot_a', revision: 2, media: [] },
    shownRunNow: 'gen_earlier',
  });
  await runRequest({ requestId: 'gen_free', origin: null, editor: null, details: { model: '', kind: 'text', prompt: 'a poem', slotId: null, media: [] } });
  const [run, free] = host.sent;
  assert.deepEqual(
    [run.road, run.projectId, run.sceneId, run.nodeId, run.slotId, run.revision, run.shownRunNow, run.parameters, run.record.requestId, run.record.road],
    ['run', 'p', 'scene-p', 'gen', 'slot_a', 2, 'gen_earlier', { seed: 4 }, 'gen_run', 'run']);
  assert.deepEqual([free.road, free.nodeId, free.slotId, free.shownRunNow, free.record.road], ['prompt', undefined, undefined, undefined, 'prompt']);
});

test('the host\'s refusals before sending are told from failures of a request sent', () => {
  const cases = [
    ['This slot’s Run now is already running (paid for once): its node shows the result when it comes.', true],
    ['This slot’s Run now was just sent (paid for once): its node shows its result. Run now again pays for another.', true],
    ['This node’s request is already running (paid for once): the node shows its result when it comes.', true],
    ['generation_slot_revision_conflict', true],
    ['paid_request_id_taken', true],
    ['PelmAPI HTTP 503: busy', false],
    ['the request timed out', false],
    ['paid_request_cancelled:before_sending', false],
  ];
  for (const [text, refused] of cases) assert.equal(refusedBeforeSending(new Error(text)), refused, text);
});

test('a send that a cancel ended says whether it had left', () => {
  const cases = [
    ['paid_request_cancelled:before_sending', 'before'],
    ['paid_request_cancelled:after_sending', 'after'],
    ['paid_request_cancelled', 'after'],
    ['This node’s request is already running (paid for once): the node shows its result when it comes.', null],
    ['PelmAPI HTTP 503: busy', null],
  ];
  for (const [text, said] of cases) assert.equal(cancelledSending(new Error(text)), said, text);
});

test('a cancel goes to the host, which says what it did; the window stops waiting, and the answer that comes after is dropped', async () => {
  host = fakeHost();
  host.holdsCancelled = true;
  let reply;
  host.reply = () => new Promise((resolve) => { reply = resolve; });
  const running = runRequest({
    requestId: 'gen_cancel', origin, editor: {},
    details: { model: 'fake-image', kind: 'image', prompt: 'a tall tower', slotId: 'slot_c', revision: 1, media: [] },
  });
  while (!reply) await new Promise((resolve) => { setTimeout(resolve, 1); });
  assert.deepEqual(await cancelRequest('gen_cancel'), { cancelled: true, paid: true });
  // The send has not answered yet: the window waits for it no more.
  assert.deepEqual(await running, { request: { requestId: 'gen_cancel' }, outcome: null, cancelled: 'after' });
  assert.deepEqual([...waitedRequests()], []);
  // A second cancel finds it ended: the host says so, and the page says so.
  assert.deepEqual(await cancelRequest('gen_cancel'), { cancelled: false, paid: false });
  assert.deepEqual(host.cancels, ['gen_cancel', 'gen_cancel']);
  reply({ response: { text: 'too late' } });
});

test('a placeholder records the id its request is sent with and when it was made, and keeps it when it fails', () => {
  const before = Date.now();
  const waiting = placeholderNode({ model: 'm', kind: 'image', prompt: 'a kite' }, { x: 0, y: 0 }, 1, 'gen_first');
  assert.equal(waiting.data.requestId, 'gen_first');
  assert.ok(Date.parse(waiting.data.requestedAt) >= before - 1);
  assert.deepEqual(waiting.data.request, { model: 'm', kind: 'image', prompt: 'a kite' });
  const failed = { ...waiting, ...failedPlaceholderChanges(waiting, 'quota') };
  assert.deepEqual([failed.data.requestId, failed.data.pending, failed.data.failed.error], ['gen_first', undefined, 'quota']);
  assert.deepEqual(failed.data.request, waiting.data.request);
});

test('a stored run not put on its node is summed up for its history without importing anything', () => {
  const cases = [
    { answer: { response: { assetId: 'asset_7', data: [{ url: 'https://cdn.example/a.png' }] } }, want: { assetId: 'asset_7' } },
    { answer: { response: { data: [{ url: 'https://cdn.example/out/moon.png?sig=1' }] } }, want: { name: 'moon.png' } },
    { answer: { response: { data: [{ url: 'data:image/png;base64,AAAA' }] } }, want: { name: 'generated media' } },
    { answer: { response: { output_text: 'a poem' } }, want: { text: 'a poem' } },
    { answer: { response: { status: 'odd' } }, want: { text: '{"status":"odd"}' } },
  ];
  host = { answer: (command) => { throw new Error(`unexpected ${command}`); } };
  for (const { answer, want } of cases) assert.deepEqual(storedResultSummary(answer), want, JSON.stringify(answer));
});

test('a title the person gave a placeholder survives its failure or cancel and its retried result', () => {
  const request = { model: 'fake-image', kind: 'image', prompt: 'a green triangle' };
  const waiting = placeholderNode(request, { x: 0, y: 0 }, 1);
  const cases = [
    // [what, title before, ended (failed or cancelled), after a retry's result]
    ['the program\'s title', waiting.title, 'a green triangle', 'a green triangle'],
    ['renamed while waiting', 'Logo, first try', 'Logo, first try', 'Logo, first try'],
    ['named the request\'s words', 'a green triangle!', 'a green triangle!', 'a green triangle!'],
  ];
  for (const [what, title, endedTitle, doneTitle] of cases) {
    const named = { ...waiting, title };
    for (const end of ['quota', 'paid_request_cancelled:after_sending']) {
      const ended = { ...named, ...failedPlaceholderChanges(named, end) };
      assert.equal(ended.title, endedTitle, `${what}: ${end}`);
      assert.equal(ended.data.pending, undefined, `${what}: ${end}, waits no more`);
      const done = { ...ended, ...resultChanges(ended, { ...result, prompt: request.prompt }) };
      assert.equal(done.title, doneTitle, `${what}: result`);
    }
  }
});

test('a result placed on an open canvas saved elsewhere meanwhile is put on the stored project, never left as a conflict', async () => {
  const cases = [
    { what: 'the same result stored (another window placed it)', stored: { generation: { requestId: 'gen_1' } }, revision: 6, reloads: 1, applied: 1, saves: 1 },
    { what: 'another result saved elsewhere', stored: { generation: { requestId: 'gen_0' } }, revision: 6, reloads: 1, applied: 2, saves: 2 },
    { what: 'an edit saved elsewhere', stored: { text: 'typed elsewhere' }, revision: 6, reloads: 1, applied: 2, saves: 2 },
    { what: 'its node deleted elsewhere', stored: null, revision: 6, reloads: 1, applied: 1, saves: 1 },
    { what: 'a failed save that is no conflict', stored: { text: '' }, revision: 5, reloads: 0, applied: 1, saves: 1 },
  ];
  for (const { what, stored, revision, reloads, applied, saves } of cases) {
    const storedScene = { id: 'scene-p', revision: 4, nodes: stored ? [{ ...node('gen'), data: stored }, node('other')] : [node('other')], edges: [] };
    const editor = {
      record: { id: 'p', revision: 5 }, dirty: false, scene: { id: 'scene-p', nodes: [node('gen'), node('other')] },
      get projectId() { return this.record.id; },
      applied: [], saves: 0, reloads: 0,
      async apply(command) {
        this.applied.push(command);
        this.scene = { ...this.scene, nodes: this.scene.nodes.map((item) => (item.id === command.nodeId ? { ...item, ...command.changes } : item)) };
      },
      async save() { this.saves += 1; return this.saves > 1; }, // the first save meets a newer revision
      async readStored() { return { id: 'p', revision, document: { canvasScene: storedScene } }; },
      async reloadStored() { this.reloads += 1; this.record = { id: 'p', revision }; this.scene = structuredClone(storedScene); },
    };
    assert.deepEqual(await deliverResult(editor, origin, result), { road: 'place', origin }, what);
    assert.equal(editor.reloads, reloads, what);
    assert.equal(editor.applied.length, applied, what);
    assert.equal(editor.saves, saves, what);
    const shown = editor.scene.nodes.find((item) => item.id === 'gen');
    // The node shows the result, and what was saved elsewhere stays.
    assert.equal(shown ? shown.data.generation.requestId : null, stored ? 'gen_1' : null, what);
    if (reloads && stored && stored.text) assert.equal(shown.data.text, stored.text, what);
  }
});
