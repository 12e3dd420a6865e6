// Turning auto-generation on and off, and its pause, wherever the pages show it (the slot panel,
// the Packages page). Turning it on never pays twice for a slot revision unasked: auto-generation
// leaves alone a slot revision whose Run now was paid for (the host decides so as it sends), and
// the slots whose nodes already show a Run now result of their revision, or whose Run now is
// still running or was cut off by the program's end after it was sent, are named first: the
// person chooses to turn it on and leave them as they are, to run them again (one paid Run now
// each), or to leave auto-generation off.
import { generation, plugins, projects } from '../lib/api.js';
import { choose, h, reportError } from '../lib/dom.js';
import { describeError } from '../lib/messages.js';
import {
  AUTO_PACKAGE, pauseOf, runNowsAtStake, schedulerReport, timeOf,
} from './auto-generation.js';
import { nodeLabel } from './labels.js';
import { runNowsOfView } from './paid-requests.js';
import { sendRunNow } from './generation-results.js';
import { sceneOfDocument } from './scene.js';

// {view, report, pause} of auto-generation now (see auto-generation.js): the host's view as it
// answers it (its "slots" tell which slots of the project `projectId`, when given, a tick
// takes), what the log says, and the pause, which also says which node and project its slot
// belongs to (`name`, null when the slot is not found).
export async function readAutoGeneration(projectId = null) {
  const [view, lines] = await Promise.all([
    plugins.autoGenerationView(projectId),
    plugins.logs(AUTO_PACKAGE).catch(() => []),
  ]);
  const report = schedulerReport(lines);
  const pause = pauseOf(view, report);
  return { view, report, pause: pause && { ...pause, name: await slotNamed(pause.slotId) } };
}

const names = new Map(); // slot id -> its node's title and project, once found

// “Node” in “Project” of a slot id, the node named as the canvas names it, or null.
async function slotNamed(slotId) {
  if (names.has(slotId)) return names.get(slotId);
  let name = null;
  try {
    for (const record of await projects.list()) {
      const slot = (await generation.listSlots({ projectId: record.id })).find((item) => item.id === slotId);
      if (!slot) continue;
      const node = sceneOfDocument(record.id, record.document).nodes.find((item) => item.id === slot.instanceKey);
      const project = `“${record.name || record.id}”`;
      name = node ? `“${nodeLabel(node)}” in ${project}` : `a node no longer on the saved canvas of ${project}`;
      break;
    }
  } catch {
    return null; // said by its id this time, looked up again next time
  }
  names.set(slotId, name);
  return name;
}

// The slots of every project whose current revision a Run now was paid for: it is still running
// in the host, or its result shows on their nodes, in the scene given or, unsaved, in a window of
// the program, or the program's end cut it off (it was sent, its answer never came), as the host
// answers it: [{projectId, projectName, slot, title, running, interrupted, closed}].
// `openScene` ({projectId, scene}) is the scene on the canvas, newer than the stored one when it
// has unsaved edits.
async function resultsAtStake(openScene) {
  const records = await projects.list();
  const found = [];
  for (const record of records) {
    const [slots, view] = await Promise.all([
      generation.listSlots({ projectId: record.id }),
      plugins.autoGenerationView(record.id),
    ]);
    if (!slots.length) continue;
    const runNows = [...runNowsOfView(record.id, view).values()];
    const scene = openScene && openScene.projectId === record.id ? openScene.scene : sceneOfDocument(record.id, record.document);
    for (const { slot, node, running, interrupted, closed } of runNowsAtStake(slots, scene, view.slots, runNows)) {
      // A node the stored scene does not have yet is called by its slot's prompt.
      const prompt = slot.prompt && typeof slot.prompt.text === 'string' ? slot.prompt.text.trim() : '';
      found.push({
        projectId: record.id, sceneId: scene.id || `scene-${record.id}`, projectName: record.name || record.id, slot,
        title: node ? nodeLabel(node) : prompt || slot.instanceKey, running, interrupted, closed,
      });
    }
  }
  return found;
}

// The slots named, each with its project; `marked` says which still run their Run now and which
// had theirs cut off.
function named(items, marked) {
  const mark = (item) => (!marked ? '' : item.running ? ', still running' : item.interrupted ? ', cut off' : '');
  const shown = items.slice(0, 6).map((item) => `“${item.title}” (${item.projectName}${mark(item)})`);
  if (items.length > 6) shown.push(`${items.length - 6} more`);
  return shown.join(', ');
}

// What cut off the interrupted Run nows of `items`: the program's end, their window's close
// (a window that closed while its Run now ran recorded it so, before the host kept them), or
// either.
function cutBy(items) {
  const cut = items.filter((item) => item.interrupted);
  const closed = cut.filter((item) => item.closed).length;
  if (!closed) return 'the program ended';
  if (closed === cut.length) return cut.length === 1 ? 'its window closed' : 'their windows closed';
  return 'the program ended or their windows closed';
}

// What the slots at stake have of a Run now, and who they are: a result shown, a run still
// going, or some of each.
export function paidAlready(stake) {
  const one = stake.length === 1;
  const running = stake.filter((item) => item.running).length;
  const cut = stake.filter((item) => item.interrupted).length;
  if (cut === stake.length) {
    return one
      ? `This slot’s Run now of its saved settings was sent and paid for, but ${cutBy(stake)} before its result came: ${named(stake, false)}`
      : `These ${stake.length} slots’ Run nows of their saved settings were sent and paid for, but ${cutBy(stake)} before their results came: ${named(stake, false)}`;
  }
  if (cut) return `These ${stake.length} slots already show a Run now result of their saved settings, are still running one, or had one cut off: ${named(stake, true)}`;
  if (!running) return `${one ? 'This slot already shows' : `These ${stake.length} slots already show`} a Run now result of ${one ? 'its' : 'their'} saved settings: ${named(stake, false)}`;
  if (running === stake.length) return `${one ? 'This slot is' : `These ${stake.length} slots are`} running a Run now of ${one ? 'its' : 'their'} saved settings, already paid for: ${named(stake, false)}`;
  return `These ${stake.length} slots already show a Run now result of their saved settings or are still running one: ${named(stake, true)}`;
}

// The question's whole message for the slots at stake.
function stakeMessage(stake) {
  const one = stake.length === 1;
  return `${paidAlready(stake)}. `
    + `Auto-generation leaves ${one ? 'it' : 'them'} as ${one ? 'it is' : 'they are'}: a Run now paid for counts as the run of ${one ? 'its' : 'their'} saved settings. `
    + (one ? 'Running it again sends one more Run now, paid again.' : 'Running them again sends one more Run now each, and each is paid again.');
}

// Turns auto-generation on after asking, when slots already show a Run now result of their
// revision, are still running one, or had one cut off. Answers whether it is on.
// One question at a time: a second press while it is asked (a double-click) answers the same.
let turningOn = null;
export function turnAutoGenerationOn(options = {}) {
  if (!turningOn) turningOn = askAndTurnOn(options).finally(() => { turningOn = null; });
  return turningOn;
}

async function askAndTurnOn({ openScene = null, editor = null } = {}) {
  const stake = await resultsAtStake(openScene);
  let again = [];
  if (stake.length) {
    const one = stake.length === 1;
    const choice = await choose({
      title: one ? 'Run this slot again?' : 'Run these slots again?',
      message: stakeMessage(stake),
      // Said as it is while the question is open: a Run now that ends meanwhile is no longer running.
      refresh: {
        every: 1500,
        message: async () => {
          const now = await resultsAtStake(openScene);
          return now.length ? stakeMessage(now) : null;
        },
      },
      choices: [
        { label: 'Leave auto-generation off', value: 'off', kind: 'primary', focus: true },
        { label: one ? 'Turn on; leave it as it is' : 'Turn on; leave them as they are', value: 'keep' },
        { label: `Turn on and run ${one ? 'it' : 'them'} again (paid)`, value: 'on', kind: 'danger' },
      ],
      cancel: 'off',
    });
    if (choice === 'off' || choice === null) return false;
    if (choice === 'on') again = (await resultsAtStake(openScene)).filter((item) => !item.running);
  }
  await plugins.setEnabled(AUTO_PACKAGE, true);
  // Asked for: one paid Run now of each slot named that is not running one now. Their nodes show
  // them running, then their results; a refusal or a failure is said as it comes.
  for (const item of again) {
    const shown = editor && editor.record && editor.projectId === item.projectId ? editor : null;
    sendRunNow(item.slot, { sceneId: item.sceneId, editor: shown })
      .catch((error) => reportError(`Running “${item.title}” again`, error));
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
export function pauseSentence(pause) {
  const which = pause.name ? `the slot of ${pause.name}` : 'a slot';
  const times = pause.attempts === 1 ? 'once' : `${pause.attempts} times`;
  return `Auto-generation is paused: ${which} failed ${times}. ${describeError(pause.error).sentence}`;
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
