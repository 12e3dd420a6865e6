// Generations this window asks for, and where their results go.
//
// A request belongs to the project and node it was made for (its origin). When it finishes,
// its result is placed on that node when that project is open on the canvas; otherwise it is
// stored into that project's saved scene at the revision read (a conflict is read again and
// tried once more, never overwritten). A toast says which happened. Any window may cancel a
// request in flight: the host says whether it had left (paid for) and drops its answer.
//
// The host sends every request (paidRequests.send) and keeps its one record: whether it runs,
// was cut off or how it ended is the host's answer to every window (paid-requests.js). This page
// keeps only the sends it awaits (to place their results itself) and the progress it heard, to
// draw it.
import { EVENTS, assets, models, on, paidRequests, projects, scene as sceneApi } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { toast } from '../lib/dom.js';
import { collectResult, fileNameOf, parseDataUrl } from '../lib/generation-result.js';
import { newId } from '../lib/format.js';
import { cancelSentence } from './paid-requests.js';
import { placeNode } from './placement.js';
import { documentWithScene, highestZ, newNode, sceneOfDocument } from './scene.js';
import {
  WAITING_TITLE, holdsResultOf, resultChanges, resultRoad, resultTitle, slotFields, titleByProgram,
} from './slot-state.js';

// The requests whose send this window awaits, by id: {drop(how)}, which stops the wait once a
// cancel of it stands ('before' or 'after' it was sent; the host answers the send only when
// the invocation ends).
const sending = new Map();
// The failed or interrupted placeholders whose Retry this window sends now: node id -> request id.
// The node is changed only once its request is answered: a Retry the host refuses changes nothing.
const retrying = new Map();
const DROPPED = Symbol('dropped by a cancel');
const progress = new Map(); // request id -> the percent last reported
const watchers = new Set();

// The progress of the last requests heard of (a window may hear of requests it did not send).
const PROGRESS_KEPT = 100;

on(EVENTS.generationProgress, (report) => {
  if (!report || typeof report.requestId !== 'string' || typeof report.progressPercent !== 'number') return;
  progress.delete(report.requestId);
  progress.set(report.requestId, report.progressPercent);
  if (progress.size > PROGRESS_KEPT) progress.delete(progress.keys().next().value);
  notify('progress');
});

function notify(what) {
  for (const watcher of watchers) watcher(what);
}

// Calls `changed(what)` whenever a send starts or is answered ('send', 'answer') or a request
// reports progress ('progress'); answers the unsubscribe.
export function watchRequests(changed) {
  watchers.add(changed);
  return () => watchers.delete(changed);
}

// The progress this window heard of a request (a percent), or null.
export function progressOf(requestId) {
  return progress.has(requestId) ? progress.get(requestId) : null;
}

// Whether this window's send of the request is not answered yet (it places the result itself).
export function sendingNow(requestId) {
  return sending.has(requestId);
}

// The request this window's Retry of the node `nodeId` sends now, or null.
export function retryOf(nodeId) {
  return retrying.get(nodeId) || null;
}

// The ids of the requests whose send this window awaits.
export function waitedRequests() {
  return new Set(sending.keys());
}

// A request this window sends was cancelled (here, or in another window: the host says so):
// the window stops waiting for it, and its answer is dropped. `paid`: whether it had left.
export function droppedByCancel(requestId, paid) {
  const waiting = sending.get(requestId);
  if (waiting) waiting.drop(paid ? 'after' : 'before');
}

// Cancels a request in flight, whatever window or task sent it, and says what the host answers
// ({cancelled, paid}: see paidRequests.cancel); answers that answer.
export async function cancelRequest(requestId) {
  try {
    const answer = await paidRequests.cancel(requestId);
    toast(cancelSentence(answer));
    if (answer && answer.cancelled) droppedByCancel(requestId, !!answer.paid);
    return answer;
  } finally {
    notify('answer');
  }
}

// Whether a send's failure is a cancel's (its answer dropped): "before" (nothing was paid),
// "after" (it had left: paid for), or null for any other failure.
export function cancelledSending(error) {
  const match = /^paid_request_cancelled(?::(before|after)_sending)?/.exec(errorText(error));
  return match ? match[1] || 'after' : null;
}

// Sends a request through the host as a request of `origin`, then turns the answer into a
// result and delivers it. `details`: {model, kind, prompt, slotId, revision, media};
// `parameters`: the model's options. The host refuses a Run now of a slot revision whose request
// is in flight, whoever sent it, a free request of a node whose free request is in flight, and,
// when `shownRunNow` is given (the request id of the revision's latest paid request the window
// showed, or null for none), a Run now whose revision's latest request is another by now.
// Answers {request: {requestId}, outcome} where outcome is the delivery's, or null when it was
// cancelled (`cancelled`: 'before' or 'after' it was sent).
export async function runRequest({ requestId = newId('gen'), origin, details, parameters = {}, editor, shownRunNow }) {
  const road = details.slotId ? 'run' : 'prompt';
  const record = { ...details, road, requestId };
  const request = { requestId };
  let drop;
  const dropped = new Promise((resolve) => { drop = resolve; });
  sending.set(requestId, { drop });
  notify('send');
  try {
    const sent = paidRequests.send({
      requestId, road, record,
      projectId: origin ? origin.projectId : undefined,
      sceneId: origin ? origin.sceneId || (origin.projectId && `scene-${origin.projectId}`) : undefined,
      nodeId: origin ? origin.nodeId : undefined,
      slotId: details.slotId || undefined,
      revision: details.slotId ? details.revision : undefined,
      shownRunNow: details.slotId ? shownRunNow : undefined,
      model: details.model || '', kind: details.kind, prompt: details.prompt,
      parameters, media: Array.isArray(details.media) ? details.media : [],
    });
    sent.catch(() => {}); // dropped by a cancel: what it answers comes to nothing
    const answer = await Promise.race([sent, dropped.then((how) => ({ [DROPPED]: how }))]);
    if (answer && answer[DROPPED]) {
      if (road === 'prompt') await keepEnd(editor, origin, `paid_request_cancelled:${answer[DROPPED]}_sending`);
      return { request, outcome: null, cancelled: answer[DROPPED] };
    }
    if (!editor && road === 'run') {
      // Asked where no canvas shows the slot's project: a window that shows it puts the result
      // on the node from the host's record (slots.js).
      return { request, outcome: { road: 'later', origin } };
    }
    const result = await resultOfAnswer(answer, { ...details, requestId, projectId: origin && origin.projectId });
    const outcome = await deliverResult(editor, origin, result);
    return { request, outcome };
  } catch (error) {
    // Cancelled here or in another window: the host recorded it, and its answer is dropped.
    const cancelled = cancelledSending(error);
    if (cancelled) {
      if (road === 'prompt') await keepEnd(editor, origin, errorText(error));
      return { request, outcome: null, cancelled };
    }
    // The host said no before sending: nothing left, and the node shows what it holds.
    if (refusedBeforeSending(error)) throw error;
    if (road === 'prompt') await keepEnd(editor, origin, errorText(error));
    throw error;
  } finally {
    sending.delete(requestId);
    progress.delete(requestId);
    notify('answer');
  }
}

// Whether the host's answer to a send is its gate's refusal: nothing was sent (a Run now of the
// revision is in flight, or has just been sent over what the window showed, whoever sent it; a
// free request of the node is in flight; the slot changed, or is not committed or ready).
export function refusedBeforeSending(error) {
  const text = errorText(error);
  return /\(paid for once\)/.test(text) || /^(generation_slot_|paid_request_id_taken)/.test(text);
}

// The result a request's end row records (`result`: {assetId, mime, name}, {url} or {text}, as
// the host writes it) for the request `record` (its trace's members): what the node is given
// when the window that asked is gone.
export async function resultOfEnd(record, summary) {
  const result = {
    prompt: record.prompt, model: record.model, kind: record.kind, slotId: record.slotId || null,
    revision: record.revision, requestId: record.requestId, at: new Date().toISOString(),
  };
  const stored = summary && typeof summary.assetId === 'string' ? await assets.get(summary.assetId) : null;
  if (stored) return { ...result, asset: stored };
  if (summary && typeof summary.url === 'string' && summary.url) {
    const name = fileNameOf(summary.url, `generated-${record.kind || 'media'}`);
    return { ...result, asset: await assets.importRemote({ url: summary.url, name, projectId: record.projectId }) };
  }
  return { ...result, text: summary && typeof summary.text === 'string' ? summary.text : '' };
}

// A Run now of a committed slot: its saved prompt (its own and the texts connected into it),
// model ("Choose for me": the host's choice), media and parameters, sent through the host as a
// request of its node (the scene `sceneId` of its project). `editor`: the canvas showing the
// project, where its result goes (none: a window showing it places it).
export async function sendRunNow(slot, { sceneId, editor = null, shownRunNow }) {
  const fields = slotFields(slot);
  const model = fields.model || (await models.choose({ capability: fields.capability, model: '' })).model;
  const input = slot.input && typeof slot.input === 'object' ? slot.input : {};
  const media = Array.isArray(input.media) ? input.media : [];
  const prompt = typeof input.prompt === 'string' ? input.prompt : fields.prompt;
  const origin = { projectId: slot.projectId, sceneId, nodeId: slot.instanceKey };
  const details = { model, kind: fields.capability, prompt, slotId: slot.id, revision: slot.revision, media };
  return runRequest({ origin, details, parameters: fields.parameters, editor, shownRunNow });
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
// takes its result. It keeps the request (`details`: {model, kind, prompt, ...}) for a retry, and
// the id the request is sent with (`requestId`) and when it was made, so that every window asks
// the host what became of it (paid-requests.js placeholderReading).
export function placeholderNode(details, point, zIndex, requestId) {
  const type = ['image', 'video', 'audio'].includes(details.kind) ? details.kind : 'note';
  return newNode(type, point, {
    zIndex,
    title: `${WAITING_TITLE}${resultTitle(details)}`,
    data: { text: details.prompt, pending: true, request: { ...details }, ...requestMark(requestId) },
  });
}

// What a placeholder records of the request it waits for: its id, and when it was made.
function requestMark(requestId) {
  return { requestId, requestedAt: new Date().toISOString() };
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

// A request's placeholder (its origin node, when that still waits or says its request failed)
// ends so when its request failed or was cancelled: no longer waiting, its title no longer the
// waiting one, on the open canvas or in the project it was asked in. What became of the request
// is the host's to say (paid-requests.js placeholderReading); `error` is kept for a node the host
// has no record of.
async function keepEnd(editor, origin, error) {
  if (!origin || !origin.projectId || !origin.nodeId) return;
  const waits = (node) => !!(node && node.data && (node.data.pending || node.data.failed));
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
    // A project deleted meanwhile has no node to mark.
    if (isProjectGone(failure)) return;
    toast(`The failed request’s node could not be marked: ${errorText(failure)}`, 'error');
  }
}

// Sends a failed, cancelled, interrupted or unsent placeholder's request again; its result goes
// on the node. Nothing of the node changes before the host answers: a Retry it refuses (another
// window's Retry of the node came first) leaves nothing unsaved, and the node reads the request
// the host runs meanwhile.
export async function retryPlaceholder(editor, nodeId) {
  const node = editor.scene.nodes.find((item) => item.id === nodeId);
  if (!node) throw new Error('That node is gone from the canvas.');
  if (retrying.has(nodeId)) return null;
  const request = placeholderRequest(node);
  const requestId = newId('gen');
  const origin = { projectId: editor.projectId, sceneId: editor.scene.id, nodeId };
  const media = Array.isArray(request.media) ? request.media : [];
  const parameters = request.parameters && typeof request.parameters === 'object' ? request.parameters : {};
  retrying.set(nodeId, requestId);
  try {
    return await runRequest({
      requestId, origin, editor, parameters,
      details: { model: request.model || '', kind: request.kind, prompt: request.prompt, slotId: null, media },
    });
  } finally {
    retrying.delete(nodeId);
  }
}

// Puts a result where it belongs (see resultRoad) and says so. Answers {road, origin}: the
// origin the result ended up at (a new node when its own was gone); road 'gone' when its project
// was deleted meanwhile (its media stays in the asset library).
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
    const changes = resultChanges(node, result);
    await editor.apply({ type: 'node.update', nodeId: node.id, changes });
    toast(`${what} placed on “${changes.title ?? node.title}”`);
    if (clean) await saveWithResult(editor, node.id, result);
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
      // Deleted on purpose since it was asked for: nothing is left to save it in.
      if (isProjectGone(error)) {
        toast(`${what} came after its project was deleted: ${result.asset ? `it is kept in the asset library as “${result.asset.name}”` : 'it was not kept'}`);
        return { road: 'gone', origin };
      }
      toast(`${what} could not be stored in its project; nothing was overwritten (${errorText(error)})`, 'error');
      throw error;
    }
    return { road, origin };
  }
  toast(`${what} is ready; open a project to place results on its canvas`);
  return { road, origin };
}

// Saves a canvas that had nothing unsaved before `result` went onto its node `nodeId`. When the
// project was saved elsewhere meanwhile (another window placed an earlier result, or this very
// one: a window that finds a result its asker has not placed in time places it), the result is
// all this canvas has of its own: the stored project is taken, the result put on its node unless
// it holds it already, and saved, in place of a conflict.
async function saveWithResult(editor, nodeId, result) {
  const projectId = editor.projectId;
  const held = editor.record && editor.record.revision;
  if (await editor.save()) return;
  const stored = await editor.readStored(projectId).catch(() => null);
  if (!stored || stored.revision === held || editor.projectId !== projectId) return;
  await editor.reloadStored(stored);
  const node = editor.scene.nodes.find((item) => item.id === nodeId);
  // A node deleted elsewhere stays deleted: the result is in the asset library and the history.
  if (!node || holdsResultOf(node, result.requestId)) return;
  await editor.apply({ type: 'node.update', nodeId, changes: resultChanges(node, result) });
  await editor.save();
}

function isRevisionConflict(error) {
  return /revision_conflict/.test(errorText(error));
}

// Whether the store holds the project no more (it was deleted).
function isProjectGone(error) {
  return /^project_not_found\b/.test(errorText(error));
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
