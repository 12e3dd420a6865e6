// Every command the pages send to the host, by name, and the events they hear. No other module
// names a command: they call these functions, which keep each command's payload as the host
// reads it. A change of the vocabulary is a change of this file.
import { invoke, invokeKept, listen } from './bridge.js';

// The host's events.
export const EVENTS = Object.freeze({
  notification: 'pelm://notification',
  generationProgress: 'pelm://generation-progress',
  windowState: 'pelm://window-state',
  updateState: 'pelm://update-state',
  appActionAvailable: 'pelm://app-action-available',
  projectCanvasContext: 'pelm://project-canvas-context',
  projectCanvasUpdate: 'pelm://project-canvas-update',
});

export function on(event, callback) {
  return listen(event, callback);
}

export const projects = {
  get: (projectId) => invoke('projects.get', { projectId }),
  list: () => invoke('projects.list'),
  listSummaries: () => invoke('projects.listSummaries'),
  create: ({ name, document }) => invoke('projects.create', { name, document }),
  saveDocument: ({ projectId, expectedRevision, document }) =>
    invoke('projects.saveDocument', { projectId, expectedRevision, document }),
  delete: ({ projectId, expectedRevision }) => invoke('projects.delete', { projectId, expectedRevision }),
};

// Keyed values of the workspace, each with its revision (-1 saves a new key).
export const workspace = {
  getState: (key) => invoke('workspace.getState', { key }),
  saveState: ({ key, value, expectedRevision }) => invoke('workspace.saveState', { key, value, expectedRevision }),
};

export const scene = {
  // The edited scene is sent back with the next edit: its text is kept.
  applyCommand: ({ document, command }) => invokeKept('scene.applyCommand', { document, command }),
};

// The scene of the project this window's editor shows, kept by the host for the window (see
// canvas/kept-scene.js): opened once, then edited by command and planned by view.
export const canvasScene = {
  open: ({ document }) => invoke('canvasScene.open', { document }),
  // projects.get of the project, its scene kept: {project, sceneId, revision} ({project} alone
  // when the host keeps no scene of it; project null when there is no such project). With `fit`
  // also {camera, plan}: the camera that shows the whole scene in `viewport` and plan's answer
  // for that view widened by `around` on every side.
  openProject: ({ projectId, fit, viewport, around, byIds }) =>
    invoke('canvasScene.openProject', { projectId, fit, viewport, around, byIds }),
  // With a view (camera, viewport, basis as plan takes them) the answer has plan's answer for
  // that view of the edited scene as its member `plan`.
  apply: ({ sceneId, revision, command, camera, viewport, basis, byIds }) =>
    invoke('canvasScene.apply', { sceneId, revision, command, camera, viewport, basis, byIds }),
  // With `byIds`, a whole plan names its nodes and edges by id (the page has their records).
  // With `fit` (and no camera) the host fits the camera to the scene, as openProject does, and
  // answers it as `camera` beside the plan.
  plan: ({ sceneId, revision, camera, viewport, basis, byIds, fit, around }) =>
    invoke('canvasScene.plan', { sceneId, revision, camera, viewport, basis, byIds, fit, around }),
  hold: ({ sceneId, revision }) => invoke('canvasScene.hold', { sceneId, revision }),
  // Writes the project (its document's members other than the scene, with the scene the host
  // keeps at `revision`) and commits the edits `operations`: {project: the record without its
  // document, historyError?}.
  save: ({ projectId, expectedRevision, document, sceneId, revision, operations }) =>
    invoke('canvasScene.save', { projectId, expectedRevision, document, sceneId, revision, operations }),
  // Keeps the scene as it is now for the next draft, which the host then writes from it.
  holdDraft: ({ sceneId, revision }) => invoke('canvasScene.holdDraft', { sceneId, revision }),
  // workspace.saveState of a draft, with the scene the host keeps as its member `scene`.
  draft: ({ sceneId, revision, key, expectedRevision, value }) =>
    invoke('canvasScene.draft', { sceneId, revision, key, expectedRevision, value }),
};

export const assets = {
  get: (assetId) => invoke('assets.get', { assetId }),
  query: (query) => invoke('assets.query', query),
  import: ({ name, mime, base64, projectId }) => invoke('assets.import', { name, mime, base64, projectId }),
  importRemote: ({ url, name, projectId }) => invoke('assets.importRemote', { url, name, projectId }),
  delete: (assetId) => invoke('assets.delete', { assetId }),
  resolvePath: (assetId) => invoke('assets.resolvePath', { assetId }),
  readVideoFrame: (assetId) => invoke('assets.readVideoFrame', { assetId }),
};

export const storage = {
  getSummary: () => invoke('storage.getSummary'),
  setConfiguration: ({ storageRoot, migrateExisting }) => invoke('storage.setConfiguration', { storageRoot, migrateExisting }),
  clearCache: () => invoke('storage.clearCache'),
  // Shows the storage folder (or its sub-folder `subpath`) in the file manager.
  openDirectory: (subpath) => invoke('storage.openDirectory', subpath ? { subpath } : null),
};

export const session = {
  // The desktop host's own view of the session: {session: as get answers it,
  // credentialStorage: 'system' | 'memory' (the password store refused the credential: the
  // login lasts until the program quits) | null (logged out)}.
  view: () => invoke('sessionView.get'),
  login: ({ baseUrl, credential }) => invoke('pelm.session.login', { baseUrl, credential }),
  logout: () => invoke('pelm.session.logout'),
  quota: ({ force }) => invoke('pelm.quota.get', { force }),
};

// Generation slots of a project, the workbench runs auto-generation made of them, and the
// generation inputs (requests) recorded for scene nodes.
export const generation = {
  listSlots: ({ projectId }) => invoke('workbench.slots.list', { projectId }),
  saveSlot: ({ id, projectId, definitionId, instanceKey, baseRevision, capability, objectBinding, input, prompt, references, readinessStatus }) =>
    invoke('workbench.slots.save', { id, projectId, definitionId, instanceKey, baseRevision, capability, objectBinding, input, prompt, references, readinessStatus }),
  listRuns: ({ projectId, limit }) => invoke('workbench.runs.list', { projectId, limit }),
  appendInput: (record) => invoke('generationInputs.append', { record }),
};

export const models = {
  // The catalog with every model's contract (web/lib/model-bundle.js keeps it for the pages).
  bootstrap: ({ force, refresh }) => invoke('pelm.models.bootstrap', { force, refresh }),
  // The desktop host's choice: {model}, the model a run of `capability` uses when it names
  // `model` (blank: the host picks from the catalog).
  choose: ({ capability, model }) => invoke('modelChoice.get', { capability, model }),
};

// Paid requests: every generation the pages ask for is sent by the host, which decides at the
// moment of sending (one request of a slot revision at a time, whoever asks; one free request of a
// node at a time), records the request before it leaves and how it ended when its answer comes,
// whatever window asked. The host's record is the one every window reads.
//   road 'run': a slot's Run now ({projectId, sceneId, nodeId, slotId, revision}); 'prompt': a
//   request of no slot (its node, when it has one). `record`: what the request's rows record.
//   `shownRunNow` (a Run now, optional): the request id of the revision's latest paid request the
//   window showed when pressed (whatever road sent it), or null for none; the host refuses the
//   press when another has come since.
// Answers the model's answer; a cancel makes it fail "paid_request_cancelled:before_sending"
// (nothing paid: a cancel that came while the host decided too) or ":after_sending" (paid for),
// and a request whose body left and whose answer never came fails "paid_request_unanswered:…"
// (the service may have taken it: it is not sent again unasked).
export const paidRequests = {
  send: ({ requestId, road, projectId, sceneId, nodeId, slotId, revision, shownRunNow, record, model, kind, prompt, parameters, media }) =>
    invoke('paidRequests.send', { requestId, road, projectId, sceneId, nodeId, slotId, revision, shownRunNow, record, model, kind, prompt, parameters, media }),
  // Any window may cancel any request in flight (a scheduler run by its idempotency key):
  // {cancelled, paid}: cancelled and not paid, it had not left; cancelled and paid, it had left
  // and its answer is dropped; not cancelled, it had already ended.
  cancel: (requestId) => invoke('paidRequests.cancel', { requestId }),
  // A node's history: {entries: [{at, attempts, closed, end, paid, requestId, road, state, trace}]},
  // newest first, each request once, auto-generation's included.
  history: ({ projectId, nodeId }) => invoke('paidRequests.history', { projectId, nodeId }),
};

export const plugins = {
  list: () => invoke('plugins.list'),
  setEnabled: (packageId, enabled) => invoke(enabled ? 'plugins.enable' : 'plugins.disable', { packageId }),
  logs: (packageId) => invoke('plugins.logs', { packageId }),
  // The desktop host's own view: {status: as "plugins.auto-generation.status" answers it,
  // inForce: the settings the scheduler runs with, paused: the scheduler's pause, and with a
  // project id slots: [{due, held, id, request, revision, runNow, tries}] (whether a tick of the
  // scheduler takes each of that project's slot revisions, what holds it and why, its latest
  // paid request whatever road sent it, its latest Run now, and the scheduler's failed tries of
  // it); with `nodeIds` too, free: node id -> the node's latest free request ({at, end,
  // requestId, state}) or null}.
  autoGenerationView: (projectId, nodeIds) => invoke('autoGenerationView.get',
    projectId ? (nodeIds ? { projectId, nodeIds } : { projectId }) : {}),
  // Every slot revision of every project that a tick would hold for a paid request, among those
  // it would take: {slots: [{nodeId, paidResult, projectId, request, revision, slotId}]}; the
  // slot `slotId` of `projectId`, when given and held, first.
  autoGenerationStakes: ({ projectId, slotId } = {}) => invoke('autoGenerationView.stakes',
    projectId && slotId ? { projectId, slotId } : {}),
  configureAutoGeneration: (values) => invoke('plugins.auto-generation.configure', { values }),
};

export const agents = {
  list: () => invoke('agents.list'),
  run: ({ agentId, prompt }) => invoke('agents.invoke', { agentId, prompt }),
};

export const updates = {
  getState: () => invoke('updates.getState'),
  check: () => invoke('updates.check'),
  install: () => invoke('updates.install'),
};

// The calling window.
export const thisWindow = {
  stateGet: () => invoke('window.state.get'),
  minimize: () => invoke('window.minimize'),
  toggleMaximize: () => invoke('window.maximize.toggle'),
  startDrag: () => invoke('window.drag.start'),
  close: () => invoke('window.close'),
};

export const app = {
  quit: () => invoke('app.quit'),
  drainActions: () => invoke('appActions.drain'),
};

export const canvasWindow = {
  open: (project) => invoke('canvasWindow.open', { project }),
  contextGet: () => invoke('canvasWindow.context.get'),
  focusOwner: () => invoke('canvasWindow.owner.focus'),
  close: () => invoke('canvasWindow.close'),
};

export const promptFollowerWindow = {
  open: () => invoke('promptFollowerWindow.open'),
};

export const recentProjects = {
  record: ({ projectId, title, mode }) => invoke('recentProjects.record', { projectId, title, mode }),
  sync: (entries) => invoke('recentProjects.sync', { projects: entries }),
};
