// Slots' Run nows shared between the program's windows: a window that could not read the
// program's run once still counts its Run nows, reads the run again and writes them with it, and
// a window that knows the run never drops another's entry for lack of one.
import assert from 'node:assert/strict';
import test from 'node:test';

let runReads = 0;
let failReads = 0;
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => {
      const payload = JSON.parse(text);
      if (command === 'workspace.getState' && payload.key === 'pelm.canvas.run.v1') {
        runReads += 1;
        if (failReads > 0) {
          failReads -= 1;
          return Promise.reject(new Error('workspace_busy'));
        }
        return Promise.resolve(JSON.stringify({ key: payload.key, value: { run: 'run_7' }, revision: 1 }));
      }
      return Promise.reject(new Error(`unexpected ${command}`));
    },
    listen: () => () => {},
  },
};
const map = new Map();
globalThis.localStorage = {
  get length() { return map.size; },
  key: (index) => [...map.keys()][index] ?? null,
  getItem: (key) => (map.has(key) ? map.get(key) : null),
  setItem: (key, value) => { map.set(key, String(value)); },
  removeItem: (key) => { map.delete(key); },
};

// Two windows of the program: each its own copy of the module, one local storage.
const here = await import('../../web/canvas/run-nows.js?window=here');
const there = await import('../../web/canvas/run-nows.js?window=there');

const request = {
  requestId: 'gen_1', origin: { projectId: 'p', nodeId: 'n1' },
  details: { slotId: 'slot_a', revision: 2 },
};
const stored = () => JSON.parse(map.get('pelm.canvas.runNow.v1.gen_1'));

test('a Run now written after a failed read of the run counts everywhere and gets its run', async () => {
  failReads = 1;
  await here.runNowStarted(request);
  assert.equal(stored().run, null);
  // The other window knows the run: the entry stays and counts.
  const seen = await there.runNowsOfProgram();
  assert.deepEqual(seen.map((entry) => [entry.requestId, entry.slotId, entry.state]), [['gen_1', 'slot_a', 'running']]);
  assert.ok(map.has('pelm.canvas.runNow.v1.gen_1'));
  // This window reads the run again instead of keeping the failure, and writes the entry with it.
  const reads = runReads;
  assert.deepEqual((await here.runNowsOfProgram()).map((entry) => [entry.requestId, entry.run]), [['gen_1', 'run_7']]);
  assert.equal(runReads, reads + 1);
  await new Promise((resolve) => { setTimeout(resolve, 2300); });
  assert.equal(stored().run, 'run_7');
  // One of an earlier run of the program is still cleared away.
  map.set('pelm.canvas.runNow.v1.gen_old', JSON.stringify({ ...stored(), requestId: 'gen_old', run: 'run_6' }));
  assert.deepEqual((await there.runNowsOfProgram()).map((entry) => entry.requestId), ['gen_1']);
  assert.equal(map.has('pelm.canvas.runNow.v1.gen_old'), false);
  await here.runNowEnded('gen_1');
  assert.deepEqual(await there.runNowsOfProgram(), []);
});
