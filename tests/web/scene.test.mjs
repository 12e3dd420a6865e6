import assert from 'node:assert/strict';
import test from 'node:test';

import {
  documentWithScene, highestZ, mediaNode, newEdge, newNode, nodeTypeForMedia, sceneOfDocument,
} from '../../web/canvas/scene.js';

test('a project without a scene gets an empty one; a stored scene is used as it is', () => {
  const made = sceneOfDocument('p1', { title: 'Board' });
  assert.equal(made.id, 'scene-p1');
  assert.equal(made.projectId, 'p1');
  assert.equal(made.title, 'Board');
  assert.deepEqual([made.nodes, made.edges, made.revision], [[], [], 0]);
  const stored = { id: 's', nodes: [{ id: 'n' }], edges: [] };
  assert.equal(sceneOfDocument('p1', { canvasScene: stored }), stored);
  for (const document of [null, undefined, 'text', { canvasScene: { nodes: 'no' } }]) {
    assert.deepEqual(sceneOfDocument('p2', document).nodes, [], JSON.stringify(document));
  }
});

test('a document with a new scene keeps the members the pages do not know', () => {
  const scene = { id: 's' };
  const document = documentWithScene({ id: 'old', title: 'Old', workbench: { panels: 2 } }, 'p1', 'New', scene);
  assert.deepEqual(document, { id: 'p1', title: 'New', workbench: { panels: 2 }, canvasScene: scene });
});

test('a new node is centred on the point asked for, with its type size', () => {
  const node = newNode('prompt', { x: 100, y: 100 }, { zIndex: 4 });
  assert.deepEqual(node.size, { width: 260, height: 140 });
  assert.deepEqual(node.position, { x: -30, y: 30 });
  assert.equal(node.zIndex, 4);
  assert.equal(node.title, 'Prompt');
  assert.notEqual(newNode('note', { x: 0, y: 0 }).id, newNode('note', { x: 0, y: 0 }).id);
  const edge = newEdge('a', 'b');
  assert.deepEqual([edge.from, edge.to], [{ nodeId: 'a', portId: null }, { nodeId: 'b', portId: null }]);
});

test('media nodes take their type from the asset and fit its picture', () => {
  const cases = [
    [{ kind: 'image', mime: 'image/png', width: 64, height: 32 }, 'image', { width: 320, height: 160 }],
    [{ kind: 'file', mime: 'video/mp4', width: 1920, height: 1080 }, 'video', { width: 320, height: 180 }],
    [{ kind: 'image', mime: 'image/png', width: 4000, height: 10 }, 'image', { width: 320, height: 40 }],
    [{ kind: 'audio', mime: 'audio/wav' }, 'audio', { width: 260, height: 90 }],
    [{ kind: 'text', mime: 'text/plain' }, 'file', { width: 220, height: 90 }],
  ];
  for (const [asset, type, size] of cases) {
    const node = mediaNode({ id: 'asset-1', name: 'x', ...asset }, { x: 0, y: 0 }, 3);
    assert.equal(node.type, type, JSON.stringify(asset));
    assert.deepEqual(node.size, size, JSON.stringify(asset));
    assert.deepEqual(node.data, { assetId: 'asset-1', mime: asset.mime, name: 'x' });
  }
  assert.equal(nodeTypeForMedia('', 'image/webp'), 'image');
});

test('the highest z-index of a scene', () => {
  assert.equal(highestZ({ nodes: [] }), 0);
  assert.equal(highestZ({ nodes: [{ zIndex: 3 }, {}, { zIndex: 7 }] }), 7);
});
