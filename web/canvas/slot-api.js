// The commands and events the generation-slot modules use, by name, with their payloads as the
// host reads them.
import { invoke, invokeKept, listen } from '../lib/bridge.js';

export const EVENTS = Object.freeze({ generationProgress: 'pelm://generation-progress' });

export function on(event, callback) {
  return listen(event, callback);
}

// Generation slots, their runs, and the generation inputs of nodes.
export const generation = {
  listSlots: ({ projectId }) => invoke('workbench.slots.list', { projectId }),
  saveSlot: (save) => invoke('workbench.slots.save', save),
  listRuns: ({ projectId, limit }) => invoke('workbench.runs.list', { projectId, limit }),
  appendInput: (record) => invoke('generationInputs.append', { record }),
  listInputs: ({ projectId, nodeId, limit }) => invoke('generationInputs.list', { projectId, nodeId, limit }),
};

export const projects = {
  get: (projectId) => invoke('projects.get', { projectId }),
  saveDocument: ({ projectId, expectedRevision, document }) =>
    invoke('projects.saveDocument', { projectId, expectedRevision, document }),
};

export const scene = {
  applyCommand: ({ document, command }) => invokeKept('scene.applyCommand', { document, command }),
};

export const assets = {
  get: (assetId) => invoke('assets.get', { assetId }),
  import: ({ name, mime, base64, projectId }) => invoke('assets.import', { name, mime, base64, projectId }),
  importRemote: ({ url, name, projectId }) => invoke('assets.importRemote', { url, name, projectId }),
};

export const models = {
  list: ({ force }) => invoke('pelm.models.list', { force }),
  testInvoke: ({ model, kind, prompt, requestId, parameters, media }) =>
    invoke('pelm.test.invoke', { model, kind, prompt, requestId, parameters, media }),
};

export const plugins = {
  setEnabled: (packageId, enabled) => invoke(enabled ? 'plugins.enable' : 'plugins.disable', { packageId }),
  autoGenerationStatus: () => invoke('plugins.auto-generation.status'),
};
