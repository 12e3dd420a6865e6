// The command vocabulary of the pages: named in web/lib/api.js alone, each name one the host
// answers, each payload in the form the host reads.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const web = join(root, 'web');

const sent = [];
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => {
      sent.push({ command, payload: JSON.parse(text) });
      return Promise.resolve('null');
    },
  },
};
const api = await import('../../web/lib/api.js');

function scripts(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return scripts(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// The command names api.js sends: the first argument of each invoke call.
function commandNames(source) {
  const names = new Set();
  for (const match of source.matchAll(/invoke(?:Kept)?\(\s*(?:[^'(),]*\?\s*)?'([^']+)'(?:\s*:\s*'([^']+)')?/g)) {
    names.add(match[1]);
    if (match[2]) names.add(match[2]);
  }
  return names;
}

test('no page module but api.js sends a command', () => {
  const offenders = scripts(web)
    .filter((path) => !['lib/api.js', 'lib/bridge.js'].includes(relative(web, path)))
    .filter((path) => /\binvoke(Kept)?\(|from '[./]*lib\/bridge\.js'.*\binvoke\b/.test(readFileSync(path, 'utf8')))
    .map((path) => relative(web, path));
  assert.deepEqual(offenders, []);
});

test('every command api.js names is one the host answers', () => {
  const names = commandNames(readFileSync(join(web, 'lib', 'api.js'), 'utf8'));
  assert.ok(names.size > 40, `only ${names.size} names found`);
  const host = ['src/router/command_table.cpp', 'src/shell/desktop_router.cpp', 'src/shell/kept_scenes.cpp',
    'src/shell/page_views.hpp', 'src/shell/paid_commands.hpp']
    .map((path) => readFileSync(join(root, path), 'utf8')).join('\n');
  const unknown = [...names].filter((name) => !host.includes(`"${name}"`));
  assert.deepEqual(unknown, []);
});

test('payloads keep the form the host reads', async () => {
  const cases = [
    [() => api.projects.get('p1'), 'projects.get', { projectId: 'p1' }],
    [() => api.recentProjects.sync([{ projectId: 'p1', title: 'A' }]), 'recentProjects.sync', { projects: [{ projectId: 'p1', title: 'A' }] }],
    [() => api.plugins.setEnabled('pkg', false), 'plugins.disable', { packageId: 'pkg' }],
    [() => api.assets.import({ name: 'a.png', mime: 'image/png', base64: 'AA==' }), 'assets.import', { name: 'a.png', mime: 'image/png', base64: 'AA==' }],
    [() => api.workspace.saveState({ key: 'k', value: null, expectedRevision: 0 }), 'workspace.saveState', { key: 'k', value: null, expectedRevision: 0 }],
    [() => api.thisWindow.close(), 'window.close', null],
    // An absent limit or slot id is left out, not sent as null.
    [() => api.generation.listRuns({ projectId: 'p1' }), 'workbench.runs.list', { projectId: 'p1' }],
    [() => api.generation.saveSlot({ projectId: 'p1', definitionId: 'd', instanceKey: 'n', baseRevision: -1, capability: 'image', objectBinding: {}, input: {}, prompt: {}, references: [], readinessStatus: 'ready' }),
      'workbench.slots.save', { projectId: 'p1', definitionId: 'd', instanceKey: 'n', baseRevision: -1, capability: 'image', objectBinding: {}, input: {}, prompt: {}, references: [], readinessStatus: 'ready' }],
    // A plan without a basis leaves it out; a scene edit sends the command, never the scene.
    [() => api.canvasScene.plan({ sceneId: 's', revision: 2, camera: { x: 0, y: 0, zoom: 1 }, viewport: { width: 1, height: 1 } }),
      'canvasScene.plan', { sceneId: 's', revision: 2, camera: { x: 0, y: 0, zoom: 1 }, viewport: { width: 1, height: 1 } }],
    [() => api.canvasScene.apply({ sceneId: 's', revision: 2, command: { type: 'node.delete', nodeId: 'n' } }),
      'canvasScene.apply', { sceneId: 's', revision: 2, command: { type: 'node.delete', nodeId: 'n' } }],
    // "Choose for me" sends a blank model: the host picks.
    [() => api.models.choose({ capability: 'image', model: '' }), 'modelChoice.get', { capability: 'image', model: '' }],
    [() => api.models.bootstrap({ refresh: true }), 'pelm.models.bootstrap', { refresh: true }],
    // The turn-on question asks for the slot looked at first, when there is one.
    [() => api.plugins.autoGenerationStakes({ projectId: 'p1', slotId: 's1' }), 'autoGenerationView.stakes', { projectId: 'p1', slotId: 's1' }],
    [() => api.plugins.autoGenerationStakes(), 'autoGenerationView.stakes', {}],
    [() => api.generation.appendInput({ id: 'i', projectId: 'p1', sceneId: 's', nodeId: 'n', input: {}, requestedAt: 't' }),
      'generationInputs.append', { record: { id: 'i', projectId: 'p1', sceneId: 's', nodeId: 'n', input: {}, requestedAt: 't' } }],
  ];
  for (const [call, command, payload] of cases) {
    sent.length = 0;
    await call();
    assert.deepEqual(sent, [{ command, payload }], command);
  }
});
