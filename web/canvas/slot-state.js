// Generation slots of canvas nodes, as plain data: which slot a node carries, what feeds it,
// whether it can run, the state it is in, the model it runs with and where its result goes.
// Nothing here touches the page or the host, so all of it is tested under Node.
//
// A node's slot is the store's generation slot of the project whose definition is
// SLOT_DEFINITION and whose instance key is the node's id; its `objectBinding` names the node.
// Its `input` is what a run sends ({kind, model, prompt, media, parameters}); `references` name
// the nodes that media came from.

import { defaultTitle } from './scene.js';

export const SLOT_DEFINITION = 'canvas.node';

// The capabilities a slot may ask for (those auto-generation runs by default).
export const CAPABILITIES = ['image', 'video', 'text', 'multimodal', 'tts', 'music'];

// What a state is called on the node and in the slot panel.
export const STATE_LABELS = {
  draft: 'draft',
  ready: 'ready',
  blocked: 'blocked',
  queued: 'waiting for a turn',
  running: 'running',
  result: 'has result',
  failed: 'failed',
  interrupted: 'interrupted',
  // A free request's placeholder: its request was cancelled, or never sent.
  cancelled: 'cancelled',
  unsent: 'not sent',
};

function objectOr(value, fallback = {}) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// A project's slots by the id of the node each belongs to (a node's first slot, should it have
// more than one).
export function slotsByNode(slots) {
  const byNode = new Map();
  for (const slot of slots || []) {
    if (slot.definitionId === SLOT_DEFINITION && !byNode.has(slot.instanceKey)) byNode.set(slot.instanceKey, slot);
  }
  return byNode;
}

// Whether the node shows a result of its slot's current revision.
export function showsRevision(node, slot) {
  const made = objectOr(node && node.data).generation;
  return !!made && !!slot && made.slotId === slot.id && made.revision === slot.revision;
}

// The media a node shows as a media input ({kind, assetId, mimeType, fileName}), or null.
export function mediaOfNode(node) {
  const data = objectOr(node && node.data);
  if (typeof data.assetId !== 'string' || !data.assetId) return null;
  const hint = `${node.type || ''} ${text(data.mime)}`;
  const kind = /image/.test(hint) ? 'image' : /video/.test(hint) ? 'video' : /audio/.test(hint) ? 'audio' : null;
  if (!kind) return null;
  const media = { kind, assetId: data.assetId };
  if (text(data.mime)) media.mimeType = data.mime;
  if (text(data.name)) media.fileName = data.name;
  return media;
}

// The text a node connected into a slot gives its prompt: a note's or a prompt node's text (null
// for any other node, and for a placeholder whose request has not answered yet).
export function textOfNode(node) {
  const data = objectOr(node && node.data);
  if (!node || (node.type !== 'note' && node.type !== 'prompt') || data.pending || data.assetId) return null;
  return text(data.text);
}

// The nodes connected into `nodeId` (edges that end at it), in edge order, each once, with the
// media each offers (null when it has none) and the text it gives the prompt (null when it is
// not a text node).
export function slotInputs(scene, nodeId) {
  const nodes = new Map((scene ? scene.nodes : []).map((node) => [node.id, node]));
  const seen = new Set();
  const inputs = [];
  for (const edge of scene ? scene.edges : []) {
    if (edge.to.nodeId !== nodeId || edge.from.nodeId === nodeId || seen.has(edge.from.nodeId)) continue;
    seen.add(edge.from.nodeId);
    const node = nodes.get(edge.from.nodeId);
    if (!node) continue;
    inputs.push({ nodeId: node.id, title: node.title || node.type, media: mediaOfNode(node), text: textOfNode(node) });
  }
  return inputs;
}

// "ready" when every input has media or is a text node (no input at all is ready too), else
// "blocked" with the ids of the inputs that have neither.
export function readinessOf(inputs) {
  const blockedBy = inputs.filter((input) => !input.media && input.text == null).map((input) => input.nodeId);
  return { status: blockedBy.length ? 'blocked' : 'ready', blockedBy };
}

// The prompt a slot runs with: its own, then the texts of the text nodes connected into it, in
// edge order, blank ones left out, each a paragraph.
export function slotPrompt(own, inputs) {
  return [own, ...inputs.map((input) => input.text)]
    .filter((part) => typeof part === 'string' && part.trim())
    .join('\n\n');
}

// The prompt a Run now of the node's slot sends as the panel stands: with edits not committed
// (`drafted`), the panel's prompt (`prompt`) and the texts of the inputs connected now, which the
// Run now commits first; else the prompt the slot was committed with, whatever was connected
// since (a Commit takes that in).
export function promptSent({ slot, drafted, prompt, inputs }) {
  if (drafted || !slot) return slotPrompt(prompt, inputs);
  const stored = objectOr(slot.input).prompt;
  return typeof stored === 'string' ? stored : slotFields(slot).prompt;
}

// The refusal of a slot whose run would send a blank prompt.
export const BLANK_PROMPT_SENTENCE = 'Write a prompt first: this slot has no prompt to send, of its own or from a note or prompt node connected into it. Nothing was committed or sent.';

// Why a slot cannot be committed or run with the prompt `sent` (promptSent), or null: the
// generation service takes no blank prompt.
export function promptProblem(sent) {
  return typeof sent === 'string' && sent.trim() ? null : BLANK_PROMPT_SENTENCE;
}

// The base revision of the draft of a new slot: its commit makes the node's slot, and the host
// refuses it when the node has a committed one (made elsewhere, or read after the draft began).
export const NEW_SLOT = -1;

// The editable part of a slot ({capability, model, prompt, parameters}); model '' lets the
// host choose; parameters are the model's options (web/lib/parameters-form.js). A draft may say
// the revision it began from as `base` (NEW_SLOT for a new slot).
export function slotFields(slot) {
  if (!slot) return { capability: 'image', model: '', prompt: '', parameters: {} };
  const input = objectOr(slot.input);
  const prompt = objectOr(slot.prompt);
  return {
    capability: slot.capability,
    model: text(input.model),
    // The slot's own prompt; its input's prompt also holds the texts connected into it.
    prompt: typeof prompt.text === 'string' ? prompt.text : text(input.prompt),
    parameters: { ...objectOr(input.parameters) },
  };
}

// The payload of `workbench.slots.save` for the node's slot with `fields`: the inputs are read
// from the scene as it is now. `slot` is the stored slot (null for a new one); the save stands
// on the draft's `base` when it has one, else on the stored slot's revision.
export function slotSave({ projectId, scene, nodeId, fields, slot }) {
  const inputs = slotInputs(scene, nodeId);
  const readiness = readinessOf(inputs);
  const media = inputs.filter((input) => input.media).map((input) => input.media);
  const save = {
    projectId,
    definitionId: SLOT_DEFINITION,
    instanceKey: nodeId,
    baseRevision: typeof fields.base === 'number' ? fields.base : slot ? slot.revision : NEW_SLOT,
    capability: fields.capability,
    objectBinding: { kind: 'scene.node', projectId, sceneId: scene.id, nodeId },
    input: { kind: fields.capability, model: fields.model, prompt: slotPrompt(fields.prompt, inputs), media, parameters: objectOr(fields.parameters) },
    prompt: { text: fields.prompt },
    references: inputs.map((input) => ({
      nodeId: input.nodeId, assetId: input.media ? input.media.assetId : null,
    })),
    readinessStatus: readiness.status,
  };
  if (slot) save.id = slot.id;
  return save;
}

// Whether the inputs a stored slot was saved with still match the scene: the same nodes with
// the same media, and the same texts in its prompt.
export function inputsChanged(slot, scene) {
  const stored = Array.isArray(slot.references) ? slot.references : [];
  const now = slotInputs(scene, slot.instanceKey);
  if (stored.length !== now.length) return true;
  if (text(objectOr(slot.input).prompt) !== slotPrompt(slotFields(slot).prompt, now)) return true;
  return now.some((input, index) => {
    const reference = objectOr(stored[index]);
    return reference.nodeId !== input.nodeId || (reference.assetId || null) !== (input.media ? input.media.assetId : null);
  });
}

// The state of a node's slot: {state, error?, percent?, attempts?, paid?, cancelledBy?, stoppedBy?,
// unreached? (a failed request of which nothing reached the service)}.
//   slot: the stored slot or null; draft: the unsaved fields or null; placed: whether the node
//   shows the result of the slot's current revision; auto: what auto-generation does with the
//   slot's revision ({runs: whether it runs it now, failure: its latest failure from the log
//   {attempts, exhausted, error} or null}) or null; request: the revision's latest paid request as
//   the host says it, whatever road sent it ({state: 'running' (in flight anywhere in the
//   program), 'interrupted' (cut off by the program's end after it left), 'notSent' (cut off
//   before it left), 'done', 'failed', 'cancelled' or 'dismissed', road: 'run' | 'auto', paid,
//   cancelledBy: 'person' | 'turnedOff' | 'paused' for a cancelled one, error?: the error it
//   ended with, when known}) or null; tries: the host's count of auto-generation's failed tries
//   of the revision; percent: the progress this window heard of it, or null.
// Every state but draft, blocked and the waits of auto-generation is the host's word: the page
// counts no tries and orders no requests of its own.
export function slotState({ slot, draft, placed = false, auto = null, request = null, tries = 0, percent = null }) {
  if (draft || !slot) return { state: 'draft' };
  const failure = auto && auto.failure;
  const autoRunsIt = !!(auto && auto.runs);
  const ownError = request && typeof request.error === 'string' && request.error ? request.error : null;
  const failedError = () => (request && request.road === 'run' ? ownError : (failure && failure.error) || ownError) || 'failed';
  const tried = tries > 0 ? { error: failedError(), attempts: tries } : null;
  const state = request ? request.state : null;
  if (state === 'running') {
    const running = typeof percent === 'number' ? { state: 'running', percent } : { state: 'running' };
    return auto && tried ? { ...running, ...tried } : running;
  }
  if (state === 'interrupted') return { state: 'interrupted', error: INTERRUPTED_ERROR };
  if (!autoRunsIt && state === 'failed') {
    // Nothing of it reached the service (the host's record): said so, whatever the client's text.
    const never = unreached(request, failedError()) ? { unreached: true } : {};
    return tried ? { state: 'failed', ...tried, ...never } : { state: 'failed', error: failedError(), ...never };
  }
  if (slot.currentResult != null || placed || state === 'done') return { state: 'result' };
  // Ended without a result, said so in words unless auto-generation takes the revision now. A
  // scheduler request that Turn off or a pause stopped before anything left holds nothing: the
  // slot is as it was, and says what stopped it.
  if (!autoRunsIt && state === 'cancelled') {
    const by = request.cancelledBy || 'person';
    const paid = request.paid === true;
    const sent = paid || request.attempts > 0;
    if (by !== 'person' && !sent) return { state: slot.readinessStatus === 'blocked' ? 'blocked' : 'ready', stoppedBy: by };
    return by !== 'person' && !paid ? { state: 'cancelled', paid, cancelledBy: by, sent } : { state: 'cancelled', paid, cancelledBy: by };
  }
  if (!autoRunsIt && state === 'notSent') return { state: 'unsent' };
  // Auto-generation's turn: waiting for it, or trying again after a failure.
  if (autoRunsIt) return tried ? { state: 'queued', ...tried } : { state: 'queued' };
  if (tried) return { state: 'failed', ...tried };
  if (slot.readinessStatus === 'blocked') return { state: 'blocked' };
  return { state: 'ready' };
}

// What a request that never reached the service says (the client's own text is a details line).
export const UNREACHED = 'The service could not be reached: nothing was sent or paid.';

// Whether a failed request never reached the service: the host's record says nothing of it left
// ("attempts" 0) and nothing was paid, and it ended with the client's transport failure (`error`,
// its text), not with a refusal of the program's own before it was sent.
export function unreached(request, error) {
  return !!request && request.state === 'failed' && request.attempts === 0 && request.paid === false
    && typeof error === 'string' && /transport error|http_transfer_failed|http_timeout/.test(error);
}

// The error of a request the program's end cut off.
export const INTERRUPTED_ERROR = 'interrupted: the program stopped before the request answered';

// Where a finished generation goes. origin: {projectId, nodeId} of the request (null when it was
// started with no project open); open: the project on the canvas now ({projectId, nodeIds}) or
// null. Roads: "place" on the open canvas's node, "create" a new node on the open canvas (the
// node is gone, or the request had no node), "store" into the origin project's saved scene,
// "show" only in the panel (no project to put it in).
export function resultRoad(origin, open) {
  if (!origin || !origin.projectId) return open ? { road: 'create' } : { road: 'show' };
  if (open && open.projectId === origin.projectId) {
    return origin.nodeId && open.nodeIds.has(origin.nodeId) ? { road: 'place' } : { road: 'create' };
  }
  return { road: 'store' };
}

// Whether the node's title is one the program gave it, which a result replaces: none, a waiting
// request's, the title of the result it shows or of the request it stands for, the name a new
// node of its type gets, or the file name of the media it was made from. Any other title is the
// person's, and a result keeps it.
export function titleByProgram(node) {
  const title = text(node.title);
  if (!title.trim() || title.startsWith(WAITING_TITLE) || title === defaultTitle(node.type)) return true;
  const data = objectOr(node.data);
  if (typeof data.assetId === 'string' && data.assetId && title === data.name) return true;
  return [data.generation, data.request].some((made) => objectOr(made, null) && resultTitle(made) === title);
}

// Whether `node` shows the result of request `requestId` (a request id, not a slot revision).
export function holdsResultOf(node, requestId) {
  const made = objectOr(node && node.data).generation;
  return !!requestId && objectOr(made).requestId === requestId;
}

// The node changes (for `node.update`) that put a result on a node: media results make it a
// media node of their kind (its width kept, its height fitted to the picture), text results
// set its text; either way the node records where the result came from, and a title the
// program gave it becomes the result's (a title the person gave it stays).
//   result: {asset?: asset record, text?, prompt, model, kind, slotId, revision, requestId, at}
export function resultChanges(node, result) {
  const data = objectOr(node.data);
  const generation = {
    prompt: result.prompt || '',
    model: result.model || '',
    kind: result.kind || '',
    slotId: result.slotId || null,
    revision: typeof result.revision === 'number' ? result.revision : null,
    requestId: result.requestId || null,
    at: result.at || null,
  };
  const changes = titleByProgram(node) ? { title: resultTitle(result) } : {};
  if (result.asset) {
    const asset = result.asset;
    const mime = text(asset.mime);
    changes.type = /image/.test(mime) ? 'image' : /video/.test(mime) ? 'video' : /audio/.test(mime) ? 'audio' : 'file';
    changes.data = { ...data, assetId: asset.id, mime, name: asset.name, generation };
    delete changes.data.pending;
    delete changes.data.failed;
    if ((changes.type === 'image' || changes.type === 'video') && asset.width > 0 && asset.height > 0) {
      const width = node.size.width;
      changes.size = { width, height: Math.max(40, Math.round(width * asset.height / asset.width) + RESULT_HEADER) };
    }
  } else {
    changes.data = { ...data, text: result.text || '', generation };
    delete changes.data.pending;
    delete changes.data.failed;
  }
  return changes;
}

// The height of a media node's header above its picture: a result's node is its picture's
// height below it.
export const RESULT_HEADER = 26;

// How the title of a node waiting for its request begins.
export const WAITING_TITLE = 'Generating: ';

// A result's title: its prompt, cut to a line.
export function resultTitle(result) {
  const prompt = String(result.prompt || '').replace(/\s+/g, ' ').trim();
  if (!prompt) return result.model ? `Generated by ${result.model}` : 'Generated';
  return prompt.length > 48 ? `${prompt.slice(0, 47)}…` : prompt;
}
