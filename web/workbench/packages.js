// Packages: the installed list with enable and disable, the auto-generation settings and
// status, and each package's logs.
import { plugins } from '../lib/api.js';
import { busy, errorLine, h, replace, section, toast } from '../lib/dom.js';
import { settingFields, settingsDiffer, settingsForm, shownValue, validateSettings } from '../lib/settings-form.js';
import { pauseNotice, readAutoGeneration, resumeAutoGeneration, setPackageEnabled } from '../canvas/auto-switch.js';
import { AUTO_PACKAGE } from '../canvas/auto-generation.js';

// The pages' own words for the built-in packages, whose manifests keep the texts they were
// installed with (in Chinese), by the package's id (the auto-generation settings' words are the
// rules below, by setting). The manifests and the host's answers stay as they are.
export const PACKAGE_WORDS = {
  [AUTO_PACKAGE]: {
    name: 'Auto-generation',
    description: 'Generates committed slots in the background as soon as their inputs are ready.',
  },
  'silly-tavern-manga-extractor': {
    name: 'Tavern STEV · Galgame full-screen stage',
    description: 'Reads SillyTavern character cards, and gives the character card workbench a full-screen Galgame stage.',
  },
};

// The name and description a package is shown with: the pages' own words where they have them,
// else its manifest's, else its id.
export function packageWords(record) {
  const manifest = record && record.manifest && typeof record.manifest === 'object' ? record.manifest : {};
  const own = record ? PACKAGE_WORDS[record.id] : undefined;
  return {
    name: (own && own.name) || manifest.name || (record && record.id) || '',
    description: (own && own.description) || manifest.description || '',
  };
}

// What the auto-generation scheduler reads beyond the declared types: whole numbers, and at
// once it runs 1 to 32 slots (0 would count as 1, more than 32 as 32).
export const AUTOMATION_RULES = {
  maxConcurrent: { label: 'Slots run at once', hint: 'How many slots generate at the same time (1 to 32).', integer: true, minimum: 1, maximum: 32 },
  maxRetries: { label: 'Retries after a failure', hint: 'How often a failed slot is tried again before it is given up.', integer: true, minimum: 0 },
  capabilities: { label: 'Kinds of slots run', hint: 'Slots of the kinds not ticked wait for Run now.' },
  requireCommitted: { label: 'Only committed slots', hint: 'Run only slots whose settings were committed.' },
  pauseOnFailure: { label: 'Pause after a failure', hint: 'Stop running slots once one has used up its retries.' },
};

// The declared settings of a package record (its manifest's first configuration entry).
export function declaredSettings(record) {
  const groups = record && record.manifest && record.manifest.contributes && record.manifest.contributes.configuration;
  const group = Array.isArray(groups) ? groups.find((item) => item && item.properties) : null;
  return group ? group.properties : {};
}

// Whether the host says the auto-generation scheduler is paused (its view's "paused").
function autoPaused(view) {
  return !!view && view.paused === true;
}

export class PackagesView {
  constructor() {
    this.errors = errorLine();
    this.list = h('div.package-list');
    this.auto = h('div.auto-generation');
    this.logs = h('pre.logs', { hidden: true });
    this.element = h('div.view.packages-view',
      section('Packages', h('div.actions', h('button', { onclick: () => this.refresh() }, 'Refresh')), this.errors, this.list, this.logs),
      section('Auto-generation', this.auto));
  }

  shown() {
    this.refresh();
  }

  // Reads the packages and auto-generation again and shows them; of reads that overlap, the
  // last one asked is shown (an earlier answer may be of before a Resume).
  async refresh() {
    this.reads = (this.reads || 0) + 1;
    const read = this.reads;
    await busy(null, 'Packages', this.errors, async () => {
      const [packages, { view, pause }] = await Promise.all([
        plugins.list(),
        readAutoGeneration(),
      ]);
      if (read !== this.reads) return;
      this.render(packages, view);
      this.renderAuto(view, packages.find((item) => item.id === view.status.id));
      if (pause) this.auto.prepend(this.pauseShown(pause));
    });
  }

  // The package cards; `view` is the host's view of auto-generation, whose pause its card says.
  render(packages, view = null) {
    if (!packages.length) {
      replace(this.list, h('p.empty', {}, 'No packages installed.'));
      return;
    }
    replace(this.list, packages.map((item) => {
      const errors = errorLine();
      const words = packageWords(item);
      const toggle = h('button', {
        onclick: () => busy(toggle, item.enabled ? 'Disable' : 'Enable', errors, async () => {
          await setPackageEnabled(item.id, !item.enabled);
          await this.refresh();
        }),
      }, item.enabled ? 'Disable' : 'Enable');
      const logs = h('button', {
        onclick: () => busy(logs, 'Logs', errors, async () => {
          const lines = await plugins.logs(item.id);
          this.logs.textContent = lines.length ? lines.join('\n') : `${item.id}: no log lines`;
          this.logs.hidden = false;
        }),
      }, 'Logs');
      const paused = item.id === AUTO_PACKAGE && item.enabled && autoPaused(view);
      return h('article.package-card', { dataset: { packageId: item.id } },
        h('h3', {}, words.name, h('span.badge', { className: paused ? 'paused' : item.enabled ? 'on' : 'off' }, paused ? 'paused' : item.state)),
        h('p.meta', {}, `${item.id} · ${item.currentVersion}${item.builtIn ? ' · built in' : ''}`),
        words.description ? h('p', {}, words.description) : null,
        item.failureReason ? h('p.error-line', {}, item.failureReason) : null,
        h('div.actions', toggle, logs), errors);
    }));
  }

  // The pause of auto-generation with Resume. After Resume the page shows what the host answers
  // then, whether auto-generation started again, stayed off or failed to start; a failure is
  // said on the page's error line.
  pauseShown(pause) {
    return pauseNotice(pause, {
      onResume: (button) => busy(button, 'Resume auto-generation', this.errors, async () => {
        try {
          await resumeAutoGeneration();
        } finally {
          await this.refresh();
        }
      }),
    });
  }

  // The auto-generation settings as a form of the package's declared settings, filled with what
  // is in force; values the scheduler would not take are refused before anything is saved.
  // `view`: the host's view of auto-generation ({status, inForce}).
  renderAuto(view, record) {
    const errors = errorLine();
    const { status } = view;
    const fields = settingFields(declaredSettings(record), AUTOMATION_RULES);
    const inForce = view.inForce || {};
    const form = settingsForm(fields, inForce);
    const save = h('button.primary', { type: 'submit' }, 'Save settings');
    const differ = settingsDiffer(fields, status.configuration, inForce);
    const byName = new Map(fields.map((field) => [field.name, field]));
    const summary = h('div.in-force', { className: differ.length ? 'differs' : '' },
      h('strong', {}, 'In force now'),
      h('dl.usage', {}, fields.flatMap((field) => [h('dt', {}, field.label), h('dd', { dataset: { inForce: field.name } }, shownValue(field, inForce[field.name]))])),
      differ.length
        ? h('p.meta', { dataset: { differs: differ.join(' ') } },
          `The stored settings are not all in force (${differ.map((name) => `${byName.has(name) ? byName.get(name).label : name}: ${shownValue(byName.get(name), status.configuration[name])}`).join('; ')}). `
          + 'The scheduler runs with the values above; saving stores the form below.')
        : null);
    const paused = status.enabled && autoPaused(view);
    replace(this.auto,
      h('p', {}, `${record ? packageWords(record).name : status.id} `,
        h('span.badge', { className: paused ? 'paused' : status.enabled ? 'on' : 'off' }, paused ? 'paused' : status.enabled ? 'enabled' : 'disabled')),
      summary,
      fields.length
        // The page's own checks say what is wrong (the browser's would only block the submit).
        ? h('form.stack', {
          noValidate: true,
          onsubmit: (event) => {
            event.preventDefault();
            busy(save, 'Auto-generation settings', errors, async () => {
              const { values, errors: problems } = validateSettings(fields, form.read());
              form.showErrors(problems);
              const first = Object.values(problems)[0];
              if (first) throw new Error(`Nothing was saved: ${first}`);
              await plugins.configureAutoGeneration(values);
              toast('Auto-generation settings saved');
              await this.refresh();
            });
          },
        }, form.element, h('div.actions', save))
        : h('p.empty', {}, 'The auto-generation package declares no settings.'),
      errors);
  }
}
