import assert from 'node:assert/strict';
import test from 'node:test';

import { KeptScene, patchList, patchPlan, patchScene, planOfIds, planPatchOf, recordsTouched } from '../../web/canvas/kept-scene.js';

const a = { id: 'a', v: 1 };
const b = { id: 'b', v: 1 };
const c = { id: 'c', v: 1 };

test('a list change drops, replaces in place and appends as the host says', () => {
  const cases = [
    [{ removed: [], set: [] }, [a, b, c]],
    [{ removed: ['b'], set: [] }, [a, c]],
    [{ removed: [], set: [{ id: 'b', v: 2 }] }, [a, { id: 'b', v: 2 }, c]],
    [{ removed: ['a'], set: [{ id: 'c', v: 3 }, { id: 'd' }, { id: 'e' }] }, [b, { id: 'c', v: 3 }, { id: 'd' }, { id: 'e' }]],
    // A new id set twice: appended once, with the last record.
    [{ removed: [], set: [{ id: 'd', v: 1 }, { id: 'b', v: 2 }, { id: 'd', v: 2 }] }, [a, { id: 'b', v: 2 }, c, { id: 'd', v: 2 }]],
    // An id removed and set again: it goes to the end.
    [{ removed: ['a'], set: [{ id: 'a', v: 2 }] }, [b, c, { id: 'a', v: 2 }]],
    [{ all: [c, a] }, [c, a]],
    [undefined, [a, b, c]],
  ];
  for (const [change, expected] of cases) {
    const list = [a, b, c];
    assert.deepEqual(patchList(list, change), expected, JSON.stringify(change));
    assert.deepEqual(list, [a, b, c], 'the old list stays as it was');
  }
});

test('once a list has its index, a patch looks at the records it changes, not the whole list', () => {
  let looked = 0;
  const idOf = (item) => { looked += 1; return item.id; };
  let list = Array.from({ length: 1000 }, (_, i) => ({ id: `n${i}` }));
  list = patchList(list, { removed: [], set: [{ id: 'n0', v: 2 }] }, idOf); // the index is made
  const cases = [
    ['a record replaced', { removed: [], set: [{ id: 'n7', v: 2 }] }],
    ['a record added', { removed: [], set: [{ id: 'x' }] }],
    ['the last record removed', { removed: ['x'], set: [] }],
    ['records near the end removed, one replaced', { removed: ['n998', 'n995', 'nothing'], set: [{ id: 'n996', v: 2 }] }],
  ];
  for (const [what, change] of cases) {
    looked = 0;
    list = patchList(list, change, idOf);
    assert.ok(looked < 10, `${what}: ${looked} records looked at`);
  }
  assert.equal(list.length, 998);
  assert.deepEqual(list.slice(994).map((item) => [item.id, item.v]), [['n994', undefined], ['n996', 2], ['n997', undefined], ['n999', undefined]]);
  // The index handed on finds each record where it is now, as one made anew does.
  list = patchList(list, { removed: ['n3'], set: [{ id: 'n4', v: 3 }, { id: 'n999', v: 3 }] });
  assert.deepEqual([list[3], list[list.length - 1]], [{ id: 'n4', v: 3 }, { id: 'n999', v: 3 }]);
  const ids = ['n0', 'n2', 'n5', 'n996', 'n999', 'n3'];
  const touched = { removed: ids, set: [] };
  assert.deepEqual(recordsTouched(list, touched), recordsTouched(list.slice(), touched));
});

test('a scene and a plan are patched member by member', () => {
  const scene = { id: 's', revision: 1, own: true, gone: 1, nodes: [a], edges: [] };
  const next = patchScene(scene, {
    members: { revision: 2, updatedAt: 't' }, dropped: ['gone'],
    nodes: { removed: [], set: [b] }, edges: { removed: [], set: [] },
  });
  assert.deepEqual(next, { id: 's', revision: 2, own: true, updatedAt: 't', nodes: [a, b], edges: [] });
  assert.equal(scene.revision, 1);
  const plan = { documentRevision: 1, nodes: [{ node: a, position: { x: 0, y: 0 }, lod: 3 }], edges: [] };
  const moved = patchPlan(plan, {
    members: { documentRevision: 2 },
    nodes: { removed: [], set: [{ node: { id: 'a', v: 2 }, position: { x: 5, y: 0 }, lod: 3 }] },
    edges: { removed: [], set: [] },
  });
  assert.deepEqual(moved.nodes, [{ node: { id: 'a', v: 2 }, position: { x: 5, y: 0 }, lod: 3 }]);
  assert.equal(moved.documentRevision, 2);
});

// A host that keeps one scene, answers node.create as the real one does and records the calls.
function fakeHost() {
  const host = {
    calls: [],
    kept: null,
    forget() { this.kept = null; },
    async open({ document }) {
      this.calls.push(['open', document.revision]);
      this.kept = { id: document.id, revision: document.revision };
      return { revision: document.revision, sceneId: document.id };
    },
    check({ sceneId, revision }) {
      if (!this.kept || this.kept.id !== sceneId || this.kept.revision !== revision) throw 'canvas_scene_not_kept';
    },
    async apply(payload) {
      this.calls.push(['apply', payload.revision]);
      this.check(payload);
      this.kept.revision += 1;
      return {
        revision: this.kept.revision,
        change: { members: { revision: this.kept.revision }, dropped: [], nodes: { removed: [], set: [payload.command.node] }, edges: { removed: [], set: [] } },
      };
    },
    async plan(payload) {
      this.calls.push(['plan', payload.revision, payload.basis]);
      this.check(payload);
      const number = this.calls.length;
      if (payload.basis !== undefined) {
        return { number, basis: payload.basis, change: { members: { documentRevision: payload.revision }, nodes: { removed: [], set: [] }, edges: { removed: [], set: [] } } };
      }
      return { number, plan: { documentRevision: payload.revision, nodes: [], edges: [] } };
    },
    async hold(payload) {
      this.calls.push(['hold', payload.revision]);
      this.check(payload);
      return { revision: payload.revision };
    },
    async holdDraft(payload) {
      this.calls.push(['holdDraft', payload.revision]);
      this.check(payload);
      return { revision: payload.revision };
    },
  };
  return host;
}

const scene0 = { id: 's', revision: 0, nodes: [], edges: [] };
const note = (id) => ({ type: 'node.create', node: { id } });

test('edits and plans reach the host in order and patch the page\'s copies', async () => {
  const host = fakeHost();
  const kept = new KeptScene(host);
  kept.open(scene0);
  const [first, plan, second] = await Promise.all([
    kept.apply(note('n1')), kept.plan(scene0, {}, {}), kept.apply(note('n2')),
  ]);
  assert.deepEqual(first.nodes, [{ id: 'n1' }]);
  assert.deepEqual(second.nodes, [{ id: 'n1' }, { id: 'n2' }]);
  assert.equal(kept.scene, second);
  assert.equal(plan.documentRevision, 1);
  const next = await kept.plan(second, {}, {});
  assert.equal(next.documentRevision, 2);
  assert.deepEqual(host.calls, [['open', 0], ['apply', 0], ['plan', 1, undefined], ['apply', 1], ['plan', 2, 3]]);
});

test('a scene the host no longer keeps is sent again and the call made once more', async () => {
  const host = fakeHost();
  const kept = new KeptScene(host);
  await kept.open(scene0);
  await kept.apply(note('n1'));
  host.forget();
  const after = await kept.apply(note('n2'));
  assert.equal(after.revision, 2);
  assert.deepEqual(host.calls.slice(2), [['apply', 1], ['open', 1], ['apply', 1]]);
  // A refusal of another kind is the caller's.
  host.apply = async () => { throw 'scene_node_not_found:x'; };
  await assert.rejects(kept.apply(note('n3')), /scene_node_not_found/);
  assert.equal(kept.scene, after);
});

test('a hold keeps the scene shown on the host and answers its revision', async () => {
  const host = fakeHost();
  const kept = new KeptScene(host);
  kept.open(scene0);
  await kept.apply(note('n1'));
  assert.equal(await kept.hold(), 1);
  assert.deepEqual(host.calls.slice(2), [['hold', 1]]);
});

test('a save goes at once with the scene held beside it, and again once a lost scene is back', async () => {
  const host = fakeHost();
  const saved = { project: { id: 'p', revision: 2 } };
  host.save = async (payload) => {
    host.calls.push(['save', payload.revision]);
    if (!host.kept || host.kept.revision !== payload.revision) throw 'canvas_scene_snapshot_missing';
    return saved;
  };
  const kept = new KeptScene(host);
  kept.open(scene0);
  await kept.apply(note('n1'));
  const payload = { projectId: 'p', expectedRevision: 1, document: { title: 'T' }, sceneId: 's', revision: 1, operations: [] };
  assert.equal(await kept.save(payload), saved);
  host.forget();
  assert.equal(await kept.save(payload), saved);
  assert.deepEqual(host.calls.slice(2).filter(([name]) => name !== 'hold'), [['save', 1], ['save', 1], ['open', 1], ['save', 1]]);
  assert.equal(host.calls.filter(([name]) => name === 'hold').length, 3);
  host.save = async () => { throw 'project_revision_conflict'; };
  await assert.rejects(kept.save(payload), /project_revision_conflict/);
});

test('a draft of the scene shown is written by the host, one an edit has overtaken not at all, any other whole', async () => {
  const host = fakeHost();
  const drafts = [];
  host.draft = async (payload) => {
    host.calls.push(['draft', payload.revision]);
    host.check(payload);
    drafts.push(payload);
    return { key: payload.key, revision: 1 };
  };
  const wholes = [];
  const store = { saveState: async (write) => { wholes.push(write); return { revision: 9 }; } };
  const kept = new KeptScene(host);
  await kept.open(scene0);
  const shown = await kept.apply(note('n1'));
  const value = (scene) => ({ projectId: 'p', pending: [note('n1')], scene });
  assert.deepEqual(await kept.saveDraft({ key: 'k', value: value(shown), expectedRevision: -1 }, store), { key: 'k', revision: 1 });
  assert.deepEqual(drafts, [{ sceneId: 's', revision: 1, key: 'k', expectedRevision: -1, value: { projectId: 'p', pending: [note('n1')] } }]);
  assert.deepEqual(wholes, []);
  // A draft made while an edit was under way: written neither by the host nor whole.
  const calls = host.calls.length;
  const edited = kept.apply(note('n2'));
  const overtaken = kept.saveDraft({ key: 'k', value: value(shown), expectedRevision: 1 }, store);
  assert.equal(await overtaken, null);
  assert.equal(kept.knows(shown), true);
  assert.deepEqual(host.calls.slice(calls), [['apply', 1]]);
  // Another scene, and a scene the host lost: whole.
  const other = { ...scene0, id: 'other' };
  assert.equal(kept.knows(other), false);
  await kept.saveDraft({ key: 'k', value: value(other), expectedRevision: 1 }, store);
  host.forget();
  await kept.saveDraft({ key: 'k', value: value(await edited), expectedRevision: 1 }, store);
  assert.deepEqual(wholes.map((write) => write.value.scene), [other, await edited]);
  assert.deepEqual(drafts.length, 1);
});

test('a project opened by its id is kept by the host: showing its scene sends nothing', async () => {
  const host = fakeHost();
  const stored = { id: 's', revision: 3, nodes: [{ id: 'a' }], edges: [] };
  const records = {
    kept: { id: 'p1', document: { title: 'T', canvasScene: stored } },
    bare: { id: 'p2', document: { title: 'U' } },
  };
  host.openProject = async ({ projectId }) => {
    host.calls.push(['openProject', projectId]);
    const project = records[projectId] || null;
    const scene = project && project.document.canvasScene;
    if (!scene) {
      host.forget();
      return { project };
    }
    host.kept = { id: scene.id, revision: scene.revision };
    return { project, sceneId: scene.id, revision: scene.revision };
  };
  const kept = new KeptScene(host);
  const record = await kept.openProject('kept');
  assert.equal(record, records.kept);
  kept.open(record.document.canvasScene);
  const next = await kept.apply(note('n1'));
  assert.deepEqual(next.nodes.map((item) => item.id), ['a', 'n1']);
  assert.deepEqual(host.calls, [['openProject', 'kept'], ['apply', 3]]);
  // A project without a scene, and none at all: the page's own scene goes whole when shown.
  assert.equal(await kept.openProject('bare'), records.bare);
  assert.equal(await kept.openProject('none'), null);
  await kept.open(scene0);
  assert.deepEqual(host.calls.slice(2), [['openProject', 'bare'], ['openProject', 'none'], ['open', 0]]);
});

test('an edit keeps the host\'s change and the records it touched as they were', async () => {
  const host = fakeHost();
  const kept = new KeptScene(host);
  const first = { id: 'a' };
  await kept.open({ ...scene0, nodes: [first] });
  host.apply = async (payload) => {
    host.check(payload);
    host.kept.revision += 1;
    const change = { members: { revision: host.kept.revision }, dropped: [], nodes: { removed: [], set: [{ id: 'a', moved: true }, payload.command.node] }, edges: { removed: [], set: [] } };
    return { revision: host.kept.revision, change };
  };
  const next = await kept.apply(note('n1'));
  const edit = kept.edits.get(next);
  assert.deepEqual(next.nodes, [{ id: 'a', moved: true }, { id: 'n1' }]);
  assert.deepEqual([...edit.before.nodes], [['a', first], ['n1', undefined]]);
  assert.deepEqual([...edit.before.edges], []);
});

test('a plan answered while another scene is shown is no basis for the next', async () => {
  const host = fakeHost();
  const kept = new KeptScene(host);
  await kept.open(scene0);
  const answer = host.plan.bind(host);
  let release;
  host.plan = (payload) => new Promise((resolve) => { release = () => resolve(answer(payload)); });
  const planned = kept.plan(scene0, {}, {});
  while (!release) await new Promise((resolve) => setImmediate(resolve));
  kept.open({ ...scene0, id: 's2' });
  release();
  await planned;
  host.plan = answer;
  await kept.plan(kept.scene, {}, {});
  assert.deepEqual(host.calls, [['open', 0], ['plan', 0, undefined], ['open', 0], ['plan', 0, undefined]]);
});

// A scene of three nodes and two edges, and the host's whole plan of a view showing b and c.
const planned = {
  scene: {
    id: 's', revision: 4,
    nodes: [
      { id: 'a', type: 'note', position: { x: 0, y: 0 }, size: { width: 10, height: 10 } },
      { id: 'b', type: 'note', position: { x: 50.5, y: -20 }, size: { width: 10, height: 10 } },
      { id: 'c', type: 'prompt', position: { x: 100, y: 0.1 }, size: { width: 10, height: 10 } },
    ],
    edges: [{ id: 'ab', from: { nodeId: 'a' }, to: { nodeId: 'b' } }, { id: 'bc', from: { nodeId: 'b' }, to: { nodeId: 'c' } }],
  },
  head: { camera: { x: -40, y: 0, zoom: 1 }, documentId: 's', documentRevision: 4, floatingOrigin: { x: 40.25, y: 0.3 }, totalEdges: 2, totalNodes: 3 },
};

test('a whole plan named by ids is made whole from the scene the page holds', () => {
  const { scene, head } = planned;
  const [, b, c] = scene.nodes;
  const plan = planOfIds({ ...head, nodeIds: ['b', 'c'], edgeIds: ['ab', 'bc'], lod: 2 }, scene);
  assert.deepEqual(plan, {
    ...head,
    nodes: [
      { node: b, position: { x: 50.5 - 40.25, y: -20 - 0.3 }, lod: 2 },
      { node: c, position: { x: 100 - 40.25, y: 0.1 - 0.3 }, lod: 2 },
    ],
    edges: [{ edge: scene.edges[0] }, { edge: scene.edges[1] }],
  });
  assert.equal(plan.nodes[0].node, b, 'the page\'s own records, not copies');
  assert.deepEqual(planOfIds({ ...head, nodeIds: [], edgeIds: [], lod: 0 }, scene).nodes, []);
  // An id the page has no record of, or a scene with two records of one id: no plan.
  const cases = [
    [{ nodeIds: ['b', 'x'], edgeIds: [] }, scene],
    [{ nodeIds: ['b'], edgeIds: ['xy'] }, scene],
    [{ nodeIds: ['b'], edgeIds: [] }, { ...scene, nodes: [...scene.nodes, { ...b }] }],
  ];
  for (const [ids, held] of cases) assert.equal(planOfIds({ ...head, ...ids, lod: 2 }, held), null, JSON.stringify(ids));

  // A list the plan holds whole is the scene's own, as long as it has as many records.
  const whole = planOfIds({ ...head, totalNodes: 3, totalEdges: 2, allNodes: true, allEdges: true, lod: 0 }, scene);
  assert.deepEqual(whole.nodes.map((item) => item.node), scene.nodes);
  assert.deepEqual(whole.nodes[1].position, { x: 50.5 - 40.25, y: -20 - 0.3 });
  assert.deepEqual(whole.edges.map((item) => item.edge), scene.edges);
  assert.equal(whole.allNodes, undefined);
  const mixed = planOfIds({ ...head, totalNodes: 3, totalEdges: 2, nodeIds: ['c'], allEdges: true, lod: 0 }, scene);
  assert.deepEqual([mixed.nodes.length, mixed.edges.length], [1, 2]);
  assert.equal(planOfIds({ ...head, totalNodes: 4, totalEdges: 2, allNodes: true, allEdges: true, lod: 0 }, scene), null);
});

test('plans are asked for by ids, and with their records when the page lacks one', async () => {
  const host = fakeHost();
  const kept = new KeptScene(host);
  await kept.open(planned.scene);
  const byIds = [];
  host.plan = async (payload) => {
    host.check(payload);
    byIds.push(payload.byIds);
    const ids = payload.byIds && byIds.length === 1 ? ['a', 'c'] : ['a', 'gone'];
    if (payload.byIds) return { number: byIds.length, plan: { ...planned.head, nodeIds: ids, edgeIds: [], lod: 3 } };
    return { number: byIds.length, plan: { ...planned.head, nodes: [{ node: { id: 'a' }, position: { x: 0, y: 0 }, lod: 3 }], edges: [] } };
  };
  const first = await kept.plan(planned.scene, {}, {});
  assert.deepEqual(first.nodes.map((item) => item.node), [planned.scene.nodes[0], planned.scene.nodes[2]]);
  const second = await kept.plan(planned.scene, { x: 1 }, {});
  assert.deepEqual(second.nodes, [{ node: { id: 'a' }, position: { x: 0, y: 0 }, lod: 3 }]);
  assert.deepEqual(byIds, [true, true, false]);
  assert.equal(kept.lastPlan.plan, second);
});

test('an opening asked with its view brings the first plan, kept once for the scene it opened', async () => {
  const host = fakeHost();
  const record = { id: 'p1', document: { title: 'T', canvasScene: planned.scene } };
  const camera = { x: 7, y: 8, zoom: 0.5 };
  host.openProject = async (payload) => {
    host.calls.push(['openProject', payload.projectId, payload.fit, payload.around, payload.byIds]);
    host.kept = { id: planned.scene.id, revision: planned.scene.revision };
    const answer = { project: record, sceneId: planned.scene.id, revision: planned.scene.revision };
    if (!payload.fit) return answer;
    return { ...answer, camera, plan: { number: 41, plan: { ...planned.head, nodeIds: ['c'], edgeIds: [], lod: 1 } } };
  };
  const viewport = { width: 300, height: 200, devicePixelRatio: 1 };
  const kept = new KeptScene(host);
  assert.equal(await kept.openProject('p1', () => ({ viewport, around: 150 })), record);
  assert.deepEqual(host.calls, [['openProject', 'p1', true, 150, true]]);
  assert.equal(kept.firstView({ ...planned.scene }), null, 'another scene gets no first view');
  await kept.openProject('p1', () => ({ viewport, around: 150 }));
  const first = kept.firstView(planned.scene);
  assert.deepEqual(first.camera, camera);
  assert.equal(first.viewport, viewport);
  assert.deepEqual(first.plan.nodes.map((item) => item.node), [planned.scene.nodes[2]]);
  assert.equal(kept.firstView(planned.scene), null, 'once');
  // The first plan is the basis of the next; a view not yet laid out asks for no plan.
  assert.equal(kept.lastPlan.number, 41);
  await kept.openProject('p1', () => null);
  assert.deepEqual(host.calls.at(-1), ['openProject', 'p1', undefined, undefined, undefined]);
  assert.equal(kept.firstView(planned.scene), null);
  assert.equal(kept.lastPlan, null);

  // A fit of the scene shown: the host's camera, the plan made whole, asked by ids.
  kept.open(planned.scene);
  const asked = [];
  host.plan = async (payload) => {
    host.check(payload);
    asked.push([payload.fit, payload.around, payload.byIds, payload.camera]);
    return { number: 50, camera, plan: { ...planned.head, nodeIds: ['a', 'b'], edgeIds: ['ab'], lod: 2 } };
  };
  const fitted = await kept.fit(planned.scene, viewport, 150);
  assert.deepEqual(fitted.camera, camera);
  assert.deepEqual(fitted.plan.nodes.map((item) => item.node), planned.scene.nodes.slice(0, 2));
  assert.deepEqual(asked, [[true, 150, true, undefined]]);
});

test('an edit asked with a view comes with the plan of the new scene, patched from the last', async () => {
  const host = fakeHost();
  const sent = [];
  const applyAlone = host.apply.bind(host);
  host.apply = async (payload) => {
    sent.push(payload);
    const answer = await applyAlone(payload);
    if (payload.camera) answer.plan = await host.plan({ ...payload, revision: answer.revision });
    return answer;
  };
  const kept = new KeptScene(host);
  await kept.open(scene0);
  const view = { camera: { x: 1, y: 2, zoom: 1 }, viewport: { width: 10, height: 10 } };
  const first = await kept.plan(scene0, view.camera, view.viewport);
  const next = await kept.apply(note('n1'), () => view);
  const { planned } = kept.edits.get(next);
  assert.deepEqual(planned.camera, view.camera);
  assert.deepEqual(planned.viewport, view.viewport);
  assert.equal(planned.plan.documentRevision, 1);
  assert.equal(planPatchOf(planned.plan).base, first);
  // The next plan builds on the edit's; an edit without a view (or none to plan) asks none.
  assert.equal((await kept.plan(next, view.camera, view.viewport)).documentRevision, 1);
  const plain = await kept.apply(note('n2'), () => null);
  assert.equal(kept.edits.get(plain).planned, undefined);
  await kept.apply(note('n3'));
  assert.deepEqual(sent.map((payload) => [payload.revision, 'camera' in payload, payload.basis]), [[0, true, 2], [1, false, undefined], [2, false, undefined]]);
  assert.deepEqual(host.calls, [['open', 0], ['plan', 0, undefined], ['apply', 0], ['plan', 1, 2], ['plan', 1, 4], ['apply', 1], ['apply', 2]]);
});

test('a draft waits in line only for its hold: edits go on while the host writes it', async () => {
  const host = fakeHost();
  let release = null;
  host.draft = (payload) => {
    host.calls.push(['draft', payload.revision]);
    return new Promise((resolve) => { release = () => resolve({ key: payload.key, revision: 0 }); });
  };
  const store = { saveState: async () => { throw new Error('the draft went whole'); } };
  const kept = new KeptScene(host);
  await kept.open(scene0);
  const shown = await kept.apply(note('n1'));
  const draft = kept.saveDraft({ key: 'k', value: { pending: [note('n1')], scene: shown }, expectedRevision: -1 }, store);
  let edited = null;
  kept.apply(note('n2')).then((scene) => { edited = scene; });
  for (let turn = 0; turn < 50 && !(edited && release); turn += 1) await new Promise((resolve) => setImmediate(resolve));
  assert.equal(edited && edited.revision, 2, 'the edit was not held up by the draft');
  assert.ok(release, 'the draft was sent');
  release();
  assert.deepEqual(await draft, { key: 'k', revision: 0 });
  const calls = host.calls.slice(2);
  assert.deepEqual(calls[0], ['holdDraft', 1]);
  assert.deepEqual(calls.slice(1).sort(), [['apply', 1], ['draft', 1]]);
});
