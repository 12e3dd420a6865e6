// Turning auto-generation on and off, and its pause, wherever the pages show it (the slot panel,
// the Packages page). Turning it on never pays twice for a slot revision unasked: a tick holds a
// revision whose latest paid request, whatever road sent it, is running, was cut off, cancelled or
// dismissed, or whose Run now ended with its result (the host decides so as it sends), and the
// slots it holds, in every project, are named first, as the host answers them in one read: the
// person chooses to turn it on and leave them as they are, to run them again (one paid Run now
// each, for those not running), or to leave auto-generation off.
import { generation, plugins, projects } from '../lib/api.js';
import { choose, h, reportError } from '../lib/dom.js';
import { describeError } from '../lib/messages.js';
import {
  AUTO_PACKAGE, pauseOf, schedulerReport, timeOf,
} from './auto-generation.js';
import { nodeLabel } from './labels.js';
import { sendRunNow } from './generation-results.js';
import { sceneOfDocument } from './scene.js';

// {view, report, pause} of auto-generation now (see auto-generation.js): the host's view as it
// answers it (its "slots" tell which slots of the project `projectId`, when given, a tick
// takes; with `nodeIds`, its "free" the latest free request of each of those nodes), what the
// log says, and the pause, which also says which node and project its slot belongs to (`name`,
// null when the slot is not found).
export async function readAutoGeneration(projectId = null, nodeIds = null) {
  const [view, lines] = await Promise.all([
    plugins.autoGenerationView(projectId, nodeIds && nodeIds.length ? nodeIds : undefined),
    plugins.logs(AUTO_PACKAGE).catch(() => []),
  ]);
  const report = schedulerReport(lines);
  const pause = pauseOf(view, report);
  if (!pause) return { view, report, pause };
  const { name, projectId: slotProject } = await slotNamed(pause.slotId);
  // How many times it failed is the host's count (its view's "tries"), never the log's.
  const tries = triesIn(view, pause.slotId) ?? (slotProject && slotProject !== projectId
    ? triesIn(await plugins.autoGenerationView(slotProject).catch(() => null), pause.slotId) : null);
  return { view, report, pause: { ...pause, attempts: tries, name } };
}

// The host's count of the failed tries of the slot's current revision, as the view lists it, or
// null when it does not list the slot.
export function triesIn(view, slotId) {
  const slot = (view && Array.isArray(view.slots) ? view.slots : []).find((item) => item.id === slotId);
  return slot && typeof slot.tries === 'number' ? slot.tries : null;
}

const names = new Map(); // slot id -> its node's title and project, and the project's id, once found

// “Node” in “Project” of a slot id, the node named as the canvas names it, and its project's id:
// {name, projectId}, both null when not found.
async function slotNamed(slotId) {
  if (names.has(slotId)) return names.get(slotId);
  let found = { name: null, projectId: null };
  try {
    for (const record of await projects.list()) {
      const slot = (await generation.listSlots({ projectId: record.id })).find((item) => item.id === slotId);
      if (!slot) continue;
      const node = sceneOfDocument(record.id, record.document).nodes.find((item) => item.id === slot.instanceKey);
      const project = `“${record.name || record.id}”`;
      found = {
        name: node ? `“${nodeLabel(node)}” in ${project}` : `a node no longer on the saved canvas of ${project}`,
        projectId: record.id,
      };
      break;
    }
  } catch {
    return found; // said by its id this time, looked up again next time
  }
  names.set(slotId, found);
  return found;
}

// What a held slot's latest paid request is, for the question: 'running', 'interrupted' (cut
// off), 'cancelled', 'dismissed', 'unanswered' (it failed after it left: held for a send that got
// no answer), or 'result' (held by a Run now that ended with its result).
export function stakeKind(entry) {
  const request = entry && entry.request;
  const state = request ? request.state : null;
  if (['running', 'interrupted', 'cancelled', 'dismissed'].includes(state)) return state;
  if (state === 'failed' && request.attempts > 0) return 'unanswered';
  return 'result';
}

// How many slots of a project a tick takes once auto-generation is on, as the host's view of the
// project answers it (its "slots": {due, held}): due, and not held for a paid request.
export function dueCount(view) {
  return (view && Array.isArray(view.slots) ? view.slots : []).filter((slot) => slot.due === true && !slot.held).length;
}

// What turning auto-generation on runs of the open project besides the slots asked about, from
// dueCount: '' when nothing.
export function dueSentence(count) {
  if (!count) return '';
  return count === 1
    ? 'Turned on either way, it also runs the other slot of this project that is due now (1 paid request).'
    : `Turned on either way, it also runs the ${count} other slots of this project that are due now (${count} paid requests).`;
}

// The host's count of the open project's due slots (dueCount), 0 when no project is open.
async function dueInOpen(openScene) {
  if (!openScene || !openScene.projectId) return 0;
  return dueCount(await plugins.autoGenerationView(openScene.projectId).catch(() => null));
}

// The slots a tick would hold, as the host's one answer says (`autoGenerationView.stakes`:
// [{nodeId, paidResult, projectId, request, revision, slotId}]), each named: [{projectId,
// projectName, slotId, revision, nodeId, request, kind (stakeKind), title}]. `namesOf(projectId)`
// answers {name, nodes: node id -> node} of a project (the open one as it is shown, unsaved
// edits and all).
export function stakeItems(entries, namesOf) {
  return (Array.isArray(entries) ? entries : []).map((entry) => {
    const { name, nodes } = namesOf(entry.projectId);
    const node = nodes.get(entry.nodeId);
    return {
      projectId: entry.projectId, projectName: name || entry.projectId, slotId: entry.slotId, revision: entry.revision,
      nodeId: entry.nodeId, request: entry.request || null, kind: stakeKind(entry),
      title: node ? nodeLabel(node) : 'a node no longer on its canvas',
    };
  });
}

// Reads the slots at stake (one answer of the host, whatever the number of projects; the slot
// looked at, `lookedAt` {projectId, slotId}, first when it is among them), and names them: the
// open project (`openScene`: {projectId, scene}) by the scene shown, unsaved edits and all, the
// others by their stored canvases, each read once for the question (`known`: project id ->
// {name, nodes}, kept between reads).
export async function slotsAtStake(openScene, known = new Map(), lookedAt = null) {
  const { slots } = await plugins.autoGenerationStakes(lookedAt || {});
  const entries = Array.isArray(slots) ? slots : [];
  const wanted = [...new Set(entries.map((entry) => entry.projectId))].filter((id) => !known.has(id));
  if (wanted.length) {
    const summaries = await projects.listSummaries();
    const named = new Map(summaries.map((summary) => [summary.id, summary.name]));
    await Promise.all(wanted.map(async (projectId) => {
      const open = openScene && openScene.projectId === projectId ? openScene.scene : null;
      const record = open ? null : await projects.get(projectId).catch(() => null);
      const scene = open || (record ? sceneOfDocument(record.id, record.document) : { nodes: [] });
      known.set(projectId, { name: named.get(projectId) || (record && record.name), nodes: new Map(scene.nodes.map((node) => [node.id, node])) });
    }));
  }
  const namesOf = (projectId) => {
    // The open project is named as it is shown now.
    if (openScene && openScene.projectId === projectId) {
      return { ...known.get(projectId), nodes: new Map(openScene.scene.nodes.map((node) => [node.id, node])) };
    }
    return known.get(projectId) || { name: null, nodes: new Map() };
  };
  return stakeItems(entries, namesOf);
}

// How a slot at stake is marked in a list of several kinds.
const MARKS = {
  running: ', still running', interrupted: ', cut off', cancelled: ', cancelled', dismissed: ', cut off and dismissed', unanswered: ', sent, no answer', result: '',
};

// The slots named, each with its project; `marked` says what each has of a paid request.
function named(items, marked) {
  const shown = items.slice(0, 6).map((item) => `“${item.title}” (${item.projectName}${marked ? MARKS[item.kind] : ''})`);
  if (items.length > 6) shown.push(`${items.length - 6} more`);
  return shown.join(', ');
}

// What a request of `items` is called: a Run now, auto-generation's run, or a request.
function called(items, many) {
  const roads = new Set(items.map((item) => (item.request ? item.request.road : 'run')));
  if (roads.size === 1 && roads.has('run')) return many ? 'Run nows' : 'Run now';
  if (roads.size === 1 && roads.has('auto')) return many ? 'auto-generation runs' : 'auto-generation run';
  return many ? 'requests' : 'request';
}

// What the slots at stake have of a paid request of their saved settings, and who they are: a
// Run now result, a request still going, cut off, or cancelled, or several of these.
export function paidAlready(stake) {
  const one = stake.length === 1;
  const all = (kind) => stake.every((item) => item.kind === kind);
  if (all('interrupted')) {
    return one
      ? `This slot’s ${called(stake, false)} of its saved settings was sent and paid for, but the program ended before its result came: ${named(stake, false)}`
      : `These ${stake.length} slots’ ${called(stake, true)} of their saved settings were sent and paid for, but the program ended before their results came: ${named(stake, false)}`;
  }
  if (all('running')) {
    const what = { 'Run now': 'a Run now', 'auto-generation run': 'an auto-generation run', request: 'a request' }[called(stake, false)];
    return `${one ? 'This slot is' : `These ${stake.length} slots are`} running ${what} of ${one ? 'its' : 'their'} saved settings, already paid for: ${named(stake, false)}`;
  }
  if (all('unanswered')) {
    return one
      ? `This slot’s ${called(stake, false)} of its saved settings was sent, and no answer came: ${named(stake, false)}`
      : `These ${stake.length} slots’ ${called(stake, true)} of their saved settings were sent, and no answer came: ${named(stake, false)}`;
  }
  if (all('result')) {
    return `${one ? 'This slot has' : `These ${stake.length} slots have`} a Run now result of ${one ? 'its' : 'their'} saved settings: ${named(stake, false)}`;
  }
  if (stake.every((item) => item.kind === 'cancelled' || item.kind === 'dismissed')) {
    return one
      ? `This slot’s latest request of its saved settings was ${stake[0].kind === 'cancelled' ? 'cancelled' : 'cut off, and dismissed'}: ${named(stake, false)}`
      : `These ${stake.length} slots’ latest requests of their saved settings were cancelled, or cut off and dismissed: ${named(stake, true)}`;
  }
  return `These ${stake.length} slots have a Run now result of their saved settings, are running a request of them, or had one cut off or cancelled: ${named(stake, true)}`;
}

// Whether "run them again" has anything to run: a slot at stake that is not running.
export function runsAgain(stake) {
  return stake.some((item) => item.kind !== 'running');
}

// The question's whole message for the slots at stake; `due`: how many other slots of the open
// project run once it is on (dueCount).
export function stakeMessage(stake, due = 0) {
  const one = stake.length === 1;
  const again = stake.filter((item) => item.kind !== 'running');
  const rest = !again.length
    ? `${one ? 'It is' : 'They are'} left to finish: there is nothing to run again.`
    : again.length === 1 ? `Running ${one ? 'it' : 'the one not running'} again sends one more Run now, paid again.`
      : 'Running them again sends one more Run now each (those not running), and each is paid again.';
  return `${paidAlready(stake)}. `
    + `Auto-generation leaves ${one ? 'it' : 'them'} as ${one ? 'it is' : 'they are'}: a request paid for, cut off or cancelled counts as the run of ${one ? 'its' : 'their'} saved settings. `
    + rest + (due ? ` ${dueSentence(due)}` : '');
}

// Turns auto-generation on after asking, when it would hold slots for a paid request of their
// revision. Answers whether it is on. One question at a time: a second press while it is asked
// (a double-click) answers the same.
let turningOn = null;
export function turnAutoGenerationOn(options = {}) {
  if (!turningOn) turningOn = askAndTurnOn(options).finally(() => { turningOn = null; });
  return turningOn;
}

async function askAndTurnOn({ openScene = null, editor = null, lookedAt = null } = {}) {
  const known = new Map();
  const stake = await slotsAtStake(openScene, known, lookedAt);
  let again = [];
  if (stake.length) {
    const one = stake.length === 1;
    const choice = await choose({
      title: !runsAgain(stake) ? 'Turn auto-generation on?' : one ? 'Run this slot again?' : 'Run these slots again?',
      message: stakeMessage(stake, await dueInOpen(openScene)),
      // Said as it is while the question is open (a request that ends meanwhile is no longer
      // running), read again once the last read has come back; "run again" is offered only while
      // a slot at stake is not running.
      refresh: {
        every: 1500,
        read: async () => {
          const [now, due] = await Promise.all([slotsAtStake(openScene, known, lookedAt), dueInOpen(openScene)]);
          return now.length ? { message: stakeMessage(now, due), hidden: runsAgain(now) ? [] : ['on'] } : null;
        },
      },
      hidden: runsAgain(stake) ? [] : ['on'],
      choices: [
        { label: 'Leave auto-generation off', value: 'off', kind: 'primary', focus: true },
        { label: one ? 'Turn on; leave it as it is' : 'Turn on; leave them as they are', value: 'keep' },
        { label: `Turn on and run ${one ? 'it' : 'them'} again (paid)`, value: 'on', kind: 'danger' },
      ],
      cancel: 'off',
    });
    if (choice === 'off' || choice === null) return false;
    if (choice === 'on') again = (await slotsAtStake(openScene, known, lookedAt)).filter((item) => item.kind !== 'running');
  }
  await plugins.setEnabled(AUTO_PACKAGE, true);
  // Asked for: one paid Run now of each slot named that is not running one now, standing on the
  // request the question showed. Their nodes show them running, then their results; a refusal or
  // a failure is said as it comes.
  const slotsOf = new Map();
  for (const item of again) {
    try {
      if (!slotsOf.has(item.projectId)) slotsOf.set(item.projectId, await generation.listSlots({ projectId: item.projectId }));
      const slot = slotsOf.get(item.projectId).find((candidate) => candidate.id === item.slotId && candidate.revision === item.revision);
      if (!slot) continue; // committed again since: its new revision is auto-generation's
      const shown = editor && editor.record && editor.projectId === item.projectId ? editor : null;
      const sceneId = shown ? shown.scene.id : `scene-${item.projectId}`;
      sendRunNow(slot, { sceneId, editor: shown, shownRunNow: item.request ? item.request.requestId : null })
        .catch((error) => reportError(`Running “${item.title}” again`, error));
    } catch (error) {
      reportError(`Running “${item.title}” again`, error);
    }
  }
  return true;
}

// Enables or disables a package; auto-generation is turned on through turnAutoGenerationOn.
// Answers whether the package is enabled afterwards.
export async function setPackageEnabled(packageId, enabled, options = {}) {
  if (packageId === AUTO_PACKAGE && enabled) return turnAutoGenerationOn(options);
  await plugins.setEnabled(packageId, enabled);
  return enabled;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Until the scheduler says it started scheduling after `after` (ms since the epoch), at most
// `within` ms; answers whether it did.
async function schedulerRestarted(after, within) {
  for (const deadline = Date.now() + within; Date.now() < deadline; await sleep(250)) {
    const { report } = await readAutoGeneration();
    if (report.since && timeOf(report.since) >= after) return true;
  }
  return false;
}

// Ends a pause: the package is disabled until the scheduler has seen it so, then turned on again
// (asking as turning on does). The scheduler notices a change on its next round (about half a
// second), so a round that missed it is given a longer wait once. Answers whether it is on.
export async function resumeAutoGeneration(options = {}) {
  for (const wait of [1200, 3000]) {
    await plugins.setEnabled(AUTO_PACKAGE, false);
    await sleep(wait);
    const started = Date.now() - 1000; // the log's clock and this page's may differ a little
    if (!(await turnAutoGenerationOn(options))) return false;
    if (await schedulerRestarted(started, 5000)) return true;
  }
  throw new Error('Auto-generation did not start again: turn it off, wait a moment and turn it on.');
}

// The sentence of a pause: which slot stopped auto-generation and why.
// `attempts` is the host's count of the slot's failed tries (none known, or none of its current
// revision: the count is left out).
export function pauseSentence(pause) {
  const which = pause.name ? `the slot of ${pause.name}` : 'a slot';
  const tries = typeof pause.attempts === 'number' && pause.attempts > 0 ? pause.attempts : 0;
  const times = tries === 0 ? '' : tries === 1 ? ' once' : ` ${tries} times`;
  return `Auto-generation is paused: ${which} failed${times}. ${describeError(pause.error).sentence}`;
}

// The pause as shown in a panel: the sentence, the raw error, and Resume (disabled while
// `resuming`).
export function pauseNotice(pause, { onResume, resuming = false }) {
  return h('div.auto-pause', { dataset: { slotId: pause.slotId } },
    h('p', {}, pauseSentence(pause)),
    h('small.error-details', {}, pause.error),
    h('div.actions', h('button.primary', { disabled: resuming, onclick: (event) => onResume(event.currentTarget) },
      resuming ? 'Resuming…' : 'Resume')));
}
