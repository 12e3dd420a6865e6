// Settings: storage (summary, root, cache), the remote session (login with a token, quota,
// logout) and application updates.
import { EVENTS, on, session, storage, updates } from '../lib/api.js';
import { busy, errorLine, h, replace, section, toast } from '../lib/dom.js';
import { formatBytes, formatDate } from '../lib/format.js';

export class SettingsView {
  constructor() {
    this.storage = new StoragePanel();
    this.session = new SessionPanel();
    this.updates = new UpdatesPanel();
    this.element = h('div.view.settings-view', this.session.element, this.storage.element, this.updates.element);
  }

  shown() {
    this.storage.refresh();
    this.session.refresh();
    this.updates.refresh();
  }
}

class StoragePanel {
  constructor() {
    this.errors = errorLine();
    this.summary = h('div.storage-summary');
    this.root = h('input', { name: 'storage-root', placeholder: 'Folder for assets and projects' });
    this.migrate = h('input', { type: 'checkbox', name: 'migrate', checked: true });
    const save = h('button.primary', { type: 'submit' }, 'Use this folder');
    const clear = h('button', {
      type: 'button',
      onclick: () => busy(clear, 'Clear cache', this.errors, async () => {
        const result = await storage.clearCache();
        toast(`Freed ${formatBytes(result.freedBytes)}`);
        this.render(result.summary);
      }),
    }, 'Clear cache');
    this.element = section('Storage', this.summary,
      h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          busy(save, 'Storage root', this.errors, async () => {
            const root = this.root.value.trim();
            if (!root) throw new Error('Name a folder');
            this.render(await storage.setConfiguration({ storageRoot: root, migrateExisting: this.migrate.checked }));
            toast('Storage folder changed');
          });
        },
      }, h('label', {}, 'Storage folder', this.root),
      h('label.check', {}, this.migrate, 'Move existing files there'),
      h('div.actions', save, clear)), this.errors);
  }

  async refresh() {
    await busy(null, 'Storage', this.errors, async () => this.render(await storage.getSummary()));
  }

  render(summary) {
    this.root.value = summary.storageRoot || '';
    const categories = summary.categories || {};
    const quota = summary.quotaBytes || 0;
    const meter = h('meter', { min: 0, max: 1, value: Math.min(1, summary.usageRatio || 0) });
    replace(this.summary,
      h('p', {}, h('strong', {}, formatBytes(summary.totalBytes)), ` in ${summary.totalFiles} files`,
        quota ? ` of ${formatBytes(quota)}` : '', summary.isCustomRoot ? ' · custom folder' : ''),
      quota ? meter : null,
      h('dl.usage', {}, ['assets', 'projects', 'bucket', 'cache'].flatMap((name) => {
        const usage = categories[name] || {};
        return [h('dt', {}, name), h('dd', {}, `${formatBytes(usage.bytes)} · ${usage.files || 0} files`)];
      }), h('dt', {}, 'database'), h('dd', {}, formatBytes(summary.sqliteBytes))),
      h('p.meta', {}, summary.storageRoot));
  }
}

class SessionPanel {
  constructor() {
    this.errors = errorLine();
    this.state = h('div.session-state');
    this.baseUrl = h('input', { name: 'base-url', placeholder: 'Service address (leave empty for the default)' });
    this.token = h('input', { name: 'token', type: 'password', autocomplete: 'off', placeholder: 'Access token' });
    const login = h('button.primary', { type: 'submit' }, 'Log in');
    this.logout = h('button', {
      type: 'button',
      onclick: () => busy(this.logout, 'Log out', this.errors, async () => this.render(await session.logout())),
    }, 'Log out');
    this.quota = h('button', {
      type: 'button',
      onclick: () => busy(this.quota, 'Quota', this.errors, async () => this.showQuota(await session.quota({ force: true }))),
    }, 'Refresh quota');
    this.quotaView = h('div.quota');
    this.element = section('Account', this.state, this.quotaView,
      h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          busy(login, 'Log in', this.errors, async () => {
            const credential = this.token.value;
            if (!credential.trim()) throw new Error('Paste an access token');
            // The token leaves the page only in this call and is never shown back.
            this.token.value = '';
            this.render(await session.login({ baseUrl: this.baseUrl.value.trim(), credential }));
            toast('Logged in');
          });
        },
      }, h('label', {}, 'Service address', this.baseUrl), h('label', {}, 'Token', this.token),
      h('div.actions', login, this.logout, this.quota)), this.errors);
  }

  async refresh() {
    await busy(null, 'Account', this.errors, async () => this.render(await session.get()));
  }

  render(session) {
    if (session.baseUrl && !this.baseUrl.value) this.baseUrl.value = session.baseUrl;
    this.logout.disabled = !session.configured;
    this.quota.disabled = !session.configured;
    replace(this.state, session.configured
      ? h('p.session-hint', {}, 'Logged in with ', h('code', {}, session.credentialHint || '…'),
        session.baseUrl ? ` at ${session.baseUrl}` : '', session.refreshedAt ? ` · refreshed ${formatDate(session.refreshedAt)}` : '')
      : h('p.muted', {}, 'Not logged in.'));
    this.showQuota(session.quota);
  }

  showQuota(quota) {
    if (quota === null || quota === undefined || (typeof quota === 'object' && !Object.keys(quota).length)) {
      replace(this.quotaView);
      return;
    }
    const rows = typeof quota === 'object'
      ? Object.entries(quota).filter(([, value]) => typeof value !== 'object').flatMap(([key, value]) => [h('dt', {}, key), h('dd', {}, String(value))])
      : [h('dt', {}, 'quota'), h('dd', {}, String(quota))];
    replace(this.quotaView, h('dl.usage', {}, rows));
  }
}

class UpdatesPanel {
  constructor() {
    this.errors = errorLine();
    this.state = h('div.update-state');
    this.progress = h('progress', { max: 100, value: 0, hidden: true });
    const check = h('button', {
      onclick: () => busy(check, 'Update check', this.errors, async () => this.render(await updates.check())),
    }, 'Check for updates');
    this.install = h('button.primary', {
      hidden: true,
      onclick: () => busy(this.install, 'Update', this.errors, async () => {
        const answer = await updates.install();
        toast(`Version ${answer.version} installed; restart to use it`);
      }),
    }, 'Download and install');
    this.element = section('Updates', this.state, this.progress, h('div.actions', check, this.install), this.errors);
    on(EVENTS.updateState, (state) => this.render(state));
  }

  async refresh() {
    await busy(null, 'Updates', this.errors, async () => this.render(await updates.getState()));
  }

  render(state) {
    const texts = {
      disabled: 'Updates have not been checked yet.',
      checking: 'Checking…',
      'up-to-date': 'This is the newest version.',
      available: `Version ${state.availableVersion} is available.`,
      downloading: 'Downloading…',
      installed: 'The update is installed; restart to use it.',
      error: `The update failed: ${state.error || 'unknown error'}`,
    };
    replace(this.state,
      h('p', {}, `Version ${state.currentVersion} · `, h('span', { dataset: { status: state.status } }, texts[state.status] || state.status)),
      state.notes ? h('p.notes', {}, state.notes) : null,
      state.lastCheckedAt ? h('p.meta', {}, `Last checked ${formatDate(state.lastCheckedAt)}`) : null);
    this.install.hidden = state.status !== 'available';
    this.progress.hidden = state.status !== 'downloading';
    this.progress.value = state.progressPercent || 0;
  }
}
