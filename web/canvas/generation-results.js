// Generations the page waits for, and where their results go.
//
// A request belongs to the project and node it was made for (its origin). When it finishes,
// its result is placed on that node when that project is open on the canvas; otherwise it is
// stored into that project's saved scene at the revision read (a conflict is read again and
// tried once more, never overwritten). A toast says which happened. A request can be cancelled:
// the page stops waiting and drops what comes back.
import { EVENTS, assets, generation, models, on, projects, scene as sceneApi } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { toast } from '../lib/dom.js';
import { collectResult, fileNameOf, parseDataUrl } from '../lib/generation-result.js';
import { newId } from '../lib/format.js';
import { placeNode } from './placement.js';
import { runNowTrace, runOfProgram } from './paid-requests.js';
import { documentWithScene, highestZ, newNode, sceneOfDocument } from './scene.js';
import {
  WAITING_TITLE, resultChanges, resultRoad, resultTitle, titleByProgram,
} from './slot-state.js';

// Requests in flight, by request id: {requestId, origin, nodeKey, state, percent, error,
// cancelled, startedAt}. Kept for the whole page, whichever project is open.
const requests = new Map();
const watchers = new Set();

on(EVENTS.generationProgress, (report) => {
  const request = report && requests.get(report.requestId);
  if (!request || request.cancelled) return;
  if (typeof report.progressPercent === 'number') request.percent = report.progressPercent;
  request.stage = report.state;
  notify();
});

function notify() {
  for (const watcher of watchers) watcher();
}

// Calls `changed` whenever a request starts, progresses or ends; answers the unsubscribe.
export function watchRequests(changed) {
  watchers.add(changed);
  return () => watchers.delete(changed);
}

// The page's latest request for a node of a project ({state: 'running'|'failed'|'done',
// percent, error}), or null.
export function requestFor(projectId, nodeId) {
  let latest = null;
  for (const request of requests.values()) {
    const origin = request.origin;
    if (!origin || origin.projectId !== projectId || origin.nodeId !== nodeId || request.cancelled) continue;
    if (!latest || request.startedAt >= latest.startedAt) latest = request;
  }
  return latest;
}

// The ids of the requests this window still waits for.
export function waitedRequests() {
  return new Set([...requests.values()].filter((request) => request.state === 'running').map((request) => request.requestId));
}

// The record of a cancel: whether the request had gone out (and so was paid for).
function cancelRecord(request) {
  return { ...request.record, cancelled: true, paid: !!request.sent };
}

// Stops waiting for a request: its result, when it comes, is dropped. Its node's history says
// so at once, so that a Run now's trace is not taken for a running or cut-off one.
export function cancelRequest(requestId) {
  const request = requests.get(requestId);
  if (!request || request.state !== 'running') return false;
  request.cancelled = true;
  request.state = 'cancelled';
  recordInput(request.origin, cancelRecord(request), request.startedAt);
  notify();
  return true;
}

// Whether this window waits for a slot's Run now.
export function waitsForRunNow() {
  return [...requests.values()].some((request) => request.state === 'running' && request.record.road === 'run');
}

// A window that is about to close stops waiting for its requests: their answers have nowhere to
// go. Its slots' Run nows are recorded interrupted first (paid-requests.js), so that the other
// windows show them so at once, with Retry, instead of running for the rest of the program's run.
export async function interruptRunNows() {
  const waiting = [...requests.values()].filter((request) => request.state === 'running');
  for (const request of waiting) {
    request.cancelled = true;
    request.state = 'cancelled';
  }
  notify();
  await Promise.all(waiting.filter((request) => request.record.road === 'run')
    .map((request) => recordInput(request.origin, { ...request.record, interrupted: true }, request.startedAt)));
}

// Runs `send` (a function answering the model's answer) as a request of `origin`, then turns
// the answer into a result and delivers it. `details`: {model, kind, prompt, slotId, revision,
// media}. Answers {request, outcome} where outcome is the delivery's, or null when cancelled or
// failed.
export async function runRequest({ requestId = newId('gen'), origin, details, send, editor }) {
  const record = { ...details, road: details.slotId ? 'run' : 'prompt', requestId };
  const request = { requestId, origin, state: 'running', percent: 0, startedAt: Date.now(), details, record };
  requests.set(requestId, request);
  notify();
  try {
    // A slot's Run now is paid once sent: its trace is in the store first, so that every window
    // sees it running and a program that ends before the answer still shows it, as interrupted
    // (paid-requests.js).
    if (record.road === 'run') await traceRunNow(origin, record, request.startedAt);
    if (request.cancelled) return { request, outcome: null };
    request.sent = true;
    const answer = await send(requestId);
    if (request.cancelled) return { request, outcome: null };
    const result = await resultOfAnswer(answer, { ...details, requestId, projectId: origin && origin.projectId });
    const outcome = await deliverResult(editor, origin, result);
    request.state = 'done';
    request.percent = 100;
    await recordInput(outcome.origin, { ...record, result: resultSummary(result) }, request.startedAt);
    return { request, outcome };
  } catch (error) {
    if (request.cancelled) return { request, outcome: null };
    request.state = 'failed';
    request.error = errorText(error);
    await recordInput(origin, { ...record, error: request.error }, request.startedAt);
    await keepFailure(editor, origin, request.error);
    throw error;
  } finally {
    notify();
  }
}

// What a node's history keeps of a result.
export function resultSummary(result) {
  if (result.asset) return { assetId: result.asset.id, name: result.asset.name, mime: result.asset.mime };
  return { text: String(result.text || '').slice(0, 200) };
}

// What a node's history keeps of a model's answer not put on any node (nothing is imported):
// the asset the host stored it as, else its first media file's name, else its text.
export function storedResultSummary(answer) {
  const { assetId, url, text } = answerContent(answer);
  if (assetId) return { assetId };
  if (url) return { name: parseDataUrl(url) ? 'generated media' : fileNameOf(url, 'generated media') };
  return resultSummary({ text });
}

// What a model's answer holds, in the order a result takes it: the asset the host stored it as
// (its id, or null), else its first media URL (or null), else its text.
function answerContent(answer) {
  const response = answer && typeof answer === 'object' ? answer.response : answer;
  const { urls, texts } = collectResult(response);
  return {
    assetId: response && typeof response.assetId === 'string' ? response.assetId : null,
    url: urls[0] || null,
    text: texts.join('\n\n') || JSON.stringify(response),
  };
}

// Appends the request to its node's generation inputs; a node-less request keeps none.
async function recordInput(origin, input, startedAt) {
  try {
    await appendInput(origin, input, startedAt);
  } catch (error) {
    toast(`The request could not be added to the node's history: ${errorText(error)}`, 'error');
  }
}

function appendInput(origin, input, startedAt) {
  if (!origin || !origin.projectId || !origin.nodeId) return Promise.resolve();
  return generation.appendInput({
    id: newId('input'),
    projectId: origin.projectId,
    sceneId: origin.sceneId || `scene-${origin.projectId}`,
    nodeId: origin.nodeId,
    input,
    requestedAt: new Date(startedAt).toISOString(),
  });
}

// Writes a Run now's trace (paid-requests.js); a Run now that cannot leave one is not sent.
// A trace says the program's run that sent it, so that a restart tells it from one running: one
// whose run cannot be read is not written, and the Run now not sent.
async function traceRunNow(origin, record, startedAt) {
  try {
    const run = await runOfProgram();
    if (!run) throw new Error('the program’s run could not be read');
    await appendInput(origin, runNowTrace(record, run), startedAt);
  } catch (error) {
    throw new Error(`Nothing was sent: the Run now could not be recorded first (${errorText(error)})`);
  }
}

// The result an answer holds: the stored asset the host names in it, else its first media URL
// imported as an asset of the project, else its text.
//   details: {prompt, model, kind, slotId, revision, requestId, projectId}
export async function resultOfAnswer(answer, details) {
  const { assetId, url, text } = answerContent(answer);
  const result = {
    prompt: details.prompt, model: (answer && answer.model) || details.model, kind: details.kind,
    slotId: details.slotId || null, revision: details.revision, requestId: details.requestId,
    at: new Date().toISOString(),
  };
  if (assetId) {
    const stored = await assets.get(assetId);
    if (stored) return { ...result, asset: stored };
  }
  if (url) {
    const name = fileNameOf(url, `generated-${details.kind || 'media'}`);
    const data = parseDataUrl(url);
    const asset = data
      ? await assets.import({ name, mime: data.mime, base64: data.base64, projectId: details.projectId })
      : await assets.importRemote({ url, name, projectId: details.projectId });
    return { ...result, asset };
  }
  return { ...result, text };
}

// A new node showing `result` around `point`.
export function resultNode(result, point, zIndex) {
  const mime = result.asset ? String(result.asset.mime || '') : '';
  const type = !result.asset ? 'note' : /image/.test(mime) ? 'image' : /video/.test(mime) ? 'video' : /audio/.test(mime) ? 'audio' : 'file';
  const node = newNode(type, point, { zIndex, data: {} });
  return { ...node, ...resultChanges(node, result) };
}

// A placeholder node for a request on the open canvas: it shows the request while it runs and
// takes its result. It keeps the request (`details`: {model, kind, prompt, ...}) for a retry.
export function placeholderNode(details, point, zIndex) {
  const type = ['image', 'video', 'audio'].includes(details.kind) ? details.kind : 'note';
  return newNode(type, point, {
    zIndex,
    title: `${WAITING_TITLE}${resultTitle(details)}`,
    data: { text: details.prompt, pending: true, request: { ...details } },
  });
}

// The request a placeholder stands for ({model, kind, prompt, ...}); one saved without it is
// read back from its prompt and type.
export function placeholderRequest(node) {
  const data = node.data && typeof node.data === 'object' ? node.data : {};
  if (data.request && typeof data.request === 'object') return data.request;
  return { model: '', kind: node.type === 'note' ? 'text' : node.type, prompt: typeof data.text === 'string' ? data.text : '' };
}

// The changes that turn a placeholder whose request failed into one that says so and keeps the
// request for a retry: no longer pending, so that it is never saved as waiting.
// A title the person gave the node stays (see titleByProgram).
export function failedPlaceholderChanges(node, error) {
  const request = placeholderRequest(node);
  const data = { ...node.data, request, failed: { error, at: new Date().toISOString() } };
  delete data.pending;
  return titleByProgram(node) ? { title: resultTitle(request), data } : { data };
}

// The changes that make a failed or interrupted placeholder wait for its request again; a title
// the person gave it stays.
export function retryingPlaceholderChanges(node) {
  const request = placeholderRequest(node);
  const data = { ...node.data, request, pending: true };
  delete data.failed;
  return titleByProgram(node) ? { title: `${WAITING_TITLE}${resultTitle(request)}`, data } : { data };
}

// A failed request's placeholder (its origin node, when that still waits) says it failed, on the
// open canvas or in the project it was asked in.
async function keepFailure(editor, origin, error) {
  if (!origin || !origin.projectId || !origin.nodeId) return;
  const waits = (node) => !!(node && node.data && node.data.pending);
  try {
    if (editor && editor.record && editor.projectId === origin.projectId) {
      const node = editor.scene.nodes.find((item) => item.id === origin.nodeId);
      if (!waits(node)) return;
      const clean = !editor.dirty;
      await editor.apply({ type: 'node.update', nodeId: node.id, changes: failedPlaceholderChanges(node, error) });
      if (clean) await editor.save();
      return;
    }
    await storeCommand(origin, (node) => (waits(node)
      ? { type: 'node.update', nodeId: node.id, changes: failedPlaceholderChanges(node, error) } : null));
  } catch (failure) {
    toast(`The failed request’s node could not be marked: ${errorText(failure)}`, 'error');
  }
}

// Sends a failed or interrupted placeholder's request again; its result goes on the node.
export async function retryPlaceholder(editor, nodeId) {
  const node = editor.scene.nodes.find((item) => item.id === nodeId);
  if (!node) throw new Error('That node is gone from the canvas.');
  const request = placeholderRequest(node);
  const clean = !editor.dirty;
  await editor.apply({ type: 'node.update', nodeId, changes: retryingPlaceholderChanges(node) });
  if (clean) await editor.save();
  const origin = { projectId: editor.projectId, sceneId: editor.scene.id, nodeId };
  const media = Array.isArray(request.media) ? request.media : [];
  const parameters = request.parameters && typeof request.parameters === 'object' ? request.parameters : {};
  return runRequest({
    origin, editor,
    details: { ...request, slotId: null, media },
    send: (requestId) => models.testInvoke({ model: request.model || '', kind: request.kind, prompt: request.prompt, requestId, parameters, media }),
  });
}

// Puts a result where it belongs (see resultRoad) and says so. Answers {road, origin}: the
// origin the result ended up at (a new node when its own was gone).
export async function deliverResult(editor, origin, result) {
  const open = editor && editor.record
    ? { projectId: editor.projectId, nodeIds: new Set(editor.scene.nodes.map((node) => node.id)) }
    : null;
  const { road } = resultRoad(origin, open);
  const what = `The result of “${resultTitle(result)}”`;
  // A canvas with nothing unsaved stays so: the result is saved with it.
  const clean = editor && editor.record && !editor.dirty;
  if (road === 'place') {
    const node = editor.scene.nodes.find((item) => item.id === origin.nodeId);
    await editor.apply({ type: 'node.update', nodeId: node.id, changes: resultChanges(node, result) });
    toast(`${what} placed on “${node.title}”`);
    if (clean) await editor.save();
    return { road, origin };
  }
  if (road === 'create') {
    const node = placeNode(editor.scene.nodes, resultNode(result, editor.view.centre(), highestZ(editor.scene) + 1));
    await editor.apply({ type: 'node.create', node });
    toast(`${what} placed on the canvas`);
    if (clean) await editor.save();
    return { road, origin: { projectId: editor.projectId, sceneId: editor.scene.id, nodeId: node.id } };
  }
  if (road === 'store') {
    try {
      const saved = await storeResult(origin, result);
      toast(`${what} stored in “${saved.name}”, where it was asked for`);
    } catch (error) {
      toast(`${what} could not be stored in its project; nothing was overwritten (${errorText(error)})`, 'error');
      throw error;
    }
    return { road, origin };
  }
  toast(`${what} is ready; open a project to place results on its canvas`);
  return { road, origin };
}

function isRevisionConflict(error) {
  return /revision_conflict/.test(errorText(error));
}

// Writes the result into the origin project's saved scene at the revision just read; a save that
// meets a newer revision reads the project again and tries once more.
export function storeResult(origin, result) {
  return storeCommand(origin, (node, stored) => (node
    ? { type: 'node.update', nodeId: node.id, changes: resultChanges(node, result) }
    : { type: 'node.create', node: placeNode(stored.nodes, resultNode(result, { x: 0, y: 0 }, highestZ(stored) + 1)) }));
}

// Applies `commandOf(node, scene)` (the origin node or undefined, and the stored scene; null
// changes nothing) to the origin project's saved scene, as storeResult does.
async function storeCommand(origin, commandOf) {
  for (let attempt = 0; ; attempt += 1) {
    const record = await projects.get(origin.projectId);
    if (!record) throw new Error('project_not_found');
    const stored = sceneOfDocument(record.id, record.document);
    const command = commandOf(stored.nodes.find((item) => item.id === origin.nodeId), stored);
    if (!command) return record;
    const next = await sceneApi.applyCommand({ document: stored, command });
    const document = record.document && typeof record.document === 'object' ? record.document : {};
    try {
      return await projects.saveDocument({
        projectId: record.id,
        expectedRevision: record.revision,
        document: documentWithScene(document, record.id, document.title || record.name, next),
      });
    } catch (error) {
      if (attempt >= 1 || !isRevisionConflict(error)) throw error;
    }
  }
}
