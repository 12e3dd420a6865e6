// Packages: the installed list with enable and disable, the auto-generation settings and
// status, and each package's logs.
import { plugins } from '../lib/api.js';
import { busy, errorLine, h, replace, section } from '../lib/dom.js';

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

  async refresh() {
    await busy(null, 'Packages', this.errors, async () => {
      const [packages, status] = await Promise.all([
        plugins.list(),
        plugins.autoGenerationStatus(),
      ]);
      this.render(packages);
      this.renderAuto(status);
    });
  }

  render(packages) {
    if (!packages.length) {
      replace(this.list, h('p.empty', {}, 'No packages installed.'));
      return;
    }
    replace(this.list, packages.map((item) => {
      const errors = errorLine();
      const manifest = item.manifest && typeof item.manifest === 'object' ? item.manifest : {};
      const toggle = h('button', {
        onclick: () => busy(toggle, item.enabled ? 'Disable' : 'Enable', errors, async () => {
          await plugins.setEnabled(item.id, !item.enabled);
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
      return h('article.package-card', { dataset: { packageId: item.id } },
        h('h3', {}, manifest.name || item.id, h('span.badge', { className: item.enabled ? 'on' : 'off' }, item.state)),
        h('p.meta', {}, `${item.id} · ${item.currentVersion}${item.builtIn ? ' · built in' : ''}`),
        manifest.description ? h('p', {}, manifest.description) : null,
        item.failureReason ? h('p.error-line', {}, item.failureReason) : null,
        h('div.actions', toggle, logs), errors);
    }));
  }

  renderAuto(status) {
    const errors = errorLine();
    const values = h('textarea.code', { rows: 8, name: 'auto-generation', value: JSON.stringify(status.configuration ?? {}, null, 2) });
    const save = h('button.primary', {
      onclick: () => busy(save, 'Auto-generation', errors, async () => {
        let parsed;
        try {
          parsed = JSON.parse(values.value);
        } catch (error) {
          throw new Error(`The settings are not valid JSON: ${error.message}`);
        }
        await plugins.configureAutoGeneration(parsed);
        await this.refresh();
      }),
    }, 'Save settings');
    replace(this.auto,
      h('p', {}, `${status.id}: `, h('span.badge', { className: status.enabled ? 'on' : 'off' }, status.enabled ? 'enabled' : 'disabled')),
      h('label', {}, 'Settings (JSON)', values), h('div.actions', save), errors);
  }
}
