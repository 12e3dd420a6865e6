// Turning auto-generation on and off, and its pause, wherever the pages show it (the slot panel,
// the Packages page). Turning it on never pays twice for a slot revision unasked: the slots whose
// nodes already show a Run now result of their revision, or whose Run now is still running, in
// any window, or was cut off by the program's end after it was sent, are named first, and the
// person chooses to run them again or to leave auto-generation off.
import { generation, plugins, projects } from '../lib/api.js';
import { choose, h } from '../lib/dom.js';
import { describeError } from '../lib/messages.js';
import {
  AUTO_PACKAGE, pauseOf, runNowsAtStake, schedulerReport, timeOf,
} from './auto-generation.js';
import { nodeLabel } from './labels.js';
import { readRunNows } from './paid-requests.js';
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

// The slots of every project that auto-generation would run again though a Run now of the same
// revision shows its result on their nodes, is still running in a window of the program, or was
// cut off by the program's end after it was sent, as the store says (paid-requests.js):
// [{projectName, title, running, interrupted}].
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
    const { runNows } = await readRunNows(record.id, { limit: 1000 });
    const scene = openScene && openScene.projectId === record.id ? openScene.scene : sceneOfDocument(record.id, record.document);
    for (const { slot, node, running, interrupted } of runNowsAtStake(slots, scene, view.slots, runNows)) {
      // A node the stored scene does not have yet is called by its slot's prompt.
      const prompt = slot.prompt && typeof slot.prompt.text === 'string' ? slot.prompt.text.trim() : '';
      found.push({ projectName: record.name || record.id, title: node ? nodeLabel(node) : prompt || slot.instanceKey, running, interrupted });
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

// What the slots at stake have of a Run now, and who they are: a result shown, a run still
// going, or some of each.
function paidAlready(stake) {
  const one = stake.length === 1;
  const running = stake.filter((item) => item.running).length;
  const cut = stake.filter((item) => item.interrupted).length;
  if (cut === stake.length) {
    return one
      ? `This slot’s Run now of its saved settings was sent and paid for, but the program ended before its result came: ${named(stake, false)}`
      : `These ${stake.length} slots’ Run nows of their saved settings were sent and paid for, but the program ended before their results came: ${named(stake, false)}`;
  }
  if (cut) return `These ${stake.length} slots already show a Run now result of their saved settings, are still running one, or had one cut off by the program’s end: ${named(stake, true)}`;
  if (!running) return `${one ? 'This slot already shows' : `These ${stake.length} slots already show`} a Run now result of ${one ? 'its' : 'their'} saved settings: ${named(stake, false)}`;
  if (running === stake.length) return `${one ? 'This slot is' : `These ${stake.length} slots are`} running a Run now of ${one ? 'its' : 'their'} saved settings, already paid for: ${named(stake, false)}`;
  return `These ${stake.length} slots already show a Run now result of their saved settings or are still running one: ${named(stake, true)}`;
}

// Turns auto-generation on after asking, when it would run again slots whose nodes already show
// a Run now result of their revision or whose Run now is still running. Answers whether it is on.
// One question at a time: a second press while it is asked (a double-click) answers the same.
let turningOn = null;
export function turnAutoGenerationOn(options = {}) {
  if (!turningOn) turningOn = askAndTurnOn(options).finally(() => { turningOn = null; });
  return turningOn;
}

async function askAndTurnOn({ openScene = null } = {}) {
  const stake = await resultsAtStake(openScene);
  if (stake.length) {
    const one = stake.length === 1;
    const choice = await choose({
      title: one ? 'Run this slot again?' : 'Run these slots again?',
      message: `${paidAlready(stake)}. `
        + `Auto-generation runs every saved, ready slot that has no result of its own, so turning it on runs ${one ? 'it' : 'them'} again, and each run is paid again.`,
      choices: [
        { label: 'Leave auto-generation off', value: 'off', kind: 'primary', focus: true },
        { label: `Turn on and run ${one ? 'it' : 'them'} again (paid)`, value: 'on', kind: 'danger' },
      ],
      cancel: 'off',
    });
    if (choice !== 'on') return false;
  }
  await plugins.setEnabled(AUTO_PACKAGE, true);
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
