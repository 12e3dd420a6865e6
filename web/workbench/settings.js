// Settings: storage (summary, root, cache), the remote session (login with a token, quota,
// logout) and application updates.
import { EVENTS, on, session, storage, updates } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { busy, errorLine, h, replace, section, toast } from '../lib/dom.js';
import { countOf, formatBytes, formatDate } from '../lib/format.js';
import { describeError, errorCode, quotaLines } from '../lib/messages.js';
import { announceSessionChange } from '../lib/session-change.js';

// Whether `folder` is an absolute path (a relative one would be read against whatever folder
// the program was started in).
export function isAbsoluteFolder(folder) {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(folder);
}

// "12 MB in 40 files at /path".
function usageLine(summary) {
  return `${formatBytes(summary.totalBytes)} in ${countOf(summary.totalFiles, 'file')} at ${summary.storageRoot}`;
}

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
    this.change = h('dl.storage-change', { hidden: true });
    this.root = h('input', { name: 'storage-root', placeholder: 'Full path of a folder, e.g. /home/me/Pelm' });
    this.migrate = h('input', { type: 'checkbox', name: 'migrate', checked: true });
    this.copyHint = h('p.meta');
    const save = h('button.primary', { type: 'submit' }, 'Use this folder');
    const open = h('button', {
      type: 'button',
      onclick: () => busy(open, 'Open folder', this.errors, async () => {
        const opened = await storage.openDirectory();
        toast(opened && opened.opened ? `Opened ${opened.path} in the file manager` : 'No file manager opened the folder', opened && opened.opened ? undefined : 'error');
      }),
    }, 'Open folder');
    const clear = h('button', {
      type: 'button',
      onclick: () => busy(clear, 'Clear cache', this.errors, async () => {
        const result = await storage.clearCache();
        toast(`Freed ${formatBytes(result.freedBytes)}`);
        this.render(result.summary);
      }),
    }, 'Clear cache');
    this.element = section('Storage', this.summary, this.change,
      h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          busy(save, 'Storage folder', this.errors, async () => {
            const root = this.root.value.trim();
            if (!root) throw new Error('Name a folder.');
            if (!isAbsoluteFolder(root)) throw new Error(`Give the full path of the folder, starting with “/” (“${root}” is not one).`);
            const before = this.current || await storage.getSummary();
            const after = await storage.setConfiguration({ storageRoot: root, migrateExisting: this.migrate.checked });
            this.render(after);
            this.showChange(before, after, this.migrate.checked);
            toast('Storage folder changed');
          });
        },
      }, h('label', {}, 'Storage folder', this.root),
      h('div', {}, h('label.check', {}, this.migrate, 'Copy existing files'), this.copyHint),
      h('div.actions', save, open, clear)), this.errors);
  }

  async refresh() {
    await busy(null, 'Storage', this.errors, async () => this.render(await storage.getSummary()));
  }

  // The usage before and after a change of folder.
  showChange(before, after, copied) {
    replace(this.change,
      h('dt', {}, 'Before'), h('dd', {}, usageLine(before)),
      h('dt', {}, 'After'), h('dd', {}, usageLine(after)),
      h('dt', {}, ''), h('dd.meta', {}, copied && before.storageRoot !== after.storageRoot
        ? `Files were copied; the earlier folder keeps its own until you delete them (${before.storageRoot}).`
        : 'No files were copied.'));
    this.change.hidden = false;
  }

  render(summary) {
    this.current = summary;
    this.copyHint.textContent = `${formatBytes(summary.totalBytes)} in ${countOf(summary.totalFiles, 'file')} go into the new folder; nothing is deleted from the current one.`;
    this.root.value = summary.storageRoot || '';
    const categories = summary.categories || {};
    const quota = summary.quotaBytes || 0;
    const meter = h('meter', { min: 0, max: 1, value: Math.min(1, summary.usageRatio || 0) });
    replace(this.summary,
      h('p', {}, h('strong', {}, formatBytes(summary.totalBytes)), ` in ${countOf(summary.totalFiles, 'file')}`,
        quota ? ` of ${formatBytes(quota)}` : '', summary.isCustomRoot ? ' · custom folder' : ''),
      quota ? meter : null,
      h('dl.usage', {}, ['assets', 'projects', 'bucket', 'cache'].flatMap((name) => {
        const usage = categories[name] || {};
        return [h('dt', {}, name), h('dd', {}, `${formatBytes(usage.bytes)} · ${countOf(usage.files || 0, 'file')}`)];
      }), h('dt', {}, 'database'), h('dd', {}, formatBytes(summary.sqliteBytes))),
      h('p.meta', {}, summary.storageRoot));
  }
}

// Whether the session's credential is held in memory only (the password store refused it):
// `view` is the host's view of the session ({session, credentialStorage}).
function untilQuit(view) {
  return !!view && !!view.session && view.session.configured && view.credentialStorage === 'memory';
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
      onclick: () => busy(this.logout, 'Log out', this.errors, async () => {
        const state = await session.logout();
        this.render({ session: state, credentialStorage: null });
        announceSessionChange(state);
      }),
    }, 'Log out');
    this.pending = h('p.session-pending', { hidden: true, role: 'status' });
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
            login.textContent = 'Logging in…';
            this.pending.hidden = false;
            this.pending.textContent = 'Logging in: checking the token with the service, then keeping it in the system password store (which may ask you to unlock it).';
            try {
              const state = await session.login({ baseUrl: this.baseUrl.value.trim(), credential });
              const view = await session.view().catch(() => ({ session: state, credentialStorage: null }));
              this.render(view);
              announceSessionChange(state);
              toast(untilQuit(view) ? 'Logged in until the program quits' : 'Logged in');
            } finally {
              login.textContent = 'Log in';
              this.pending.hidden = true;
            }
          });
        },
      }, h('label', {}, 'Service address', this.baseUrl), h('label', {}, 'Token', this.token),
      h('div.actions', login, this.logout, this.quota), this.pending), this.errors);
  }

  async refresh() {
    await busy(null, 'Account', this.errors, async () => this.render(await session.view()));
  }

  // `view`: the host's view of the session ({session, credentialStorage}).
  render(view) {
    const session = view.session;
    if (session.baseUrl && !this.baseUrl.value) this.baseUrl.value = session.baseUrl;
    this.logout.disabled = !session.configured;
    this.quota.disabled = !session.configured;
    replace(this.state, session.configured
      ? h('p.session-hint', {}, 'Logged in with ', h('code', {}, session.credentialHint || '…'),
        session.baseUrl ? ` at ${session.baseUrl}` : '', session.refreshedAt ? ` · refreshed ${formatDate(session.refreshedAt)}` : '')
      : h('p.muted', {}, 'Not logged in.'),
    untilQuit(view)
      ? h('p.session-until-quit', { dataset: { credentialStorage: 'memory' } },
        'The system password store could not keep the token: this login lasts until the program quits. Log in again after the next start.')
      : null);
    this.showQuota(session.quota);
  }

  showQuota(quota) {
    const lines = quotaLines(quota);
    replace(this.quotaView, lines.length ? h('dl.usage', {}, lines.flatMap(([label, text]) => [h('dt', {}, label), h('dd', {}, text)])) : null);
  }
}

class UpdatesPanel {
  constructor() {
    this.errors = errorLine();
    this.state = h('div.update-state');
    this.progress = h('progress', { max: 100, value: 0, hidden: true });
    const check = h('button', {
      onclick: () => busy(check, 'Update check', this.errors, async () => {
        try {
          this.render(await updates.check());
        } catch (error) {
          // A build without an update host: the state says so, it is no failure to report.
          if (errorCode(errorText(error)) !== 'updates_not_configured') throw error;
          this.render(await updates.getState());
        }
      }),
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
      error: state.error === 'updates_not_configured'
        ? describeError(state.error).sentence
        : `The update failed: ${describeError(state.error || 'unknown error').sentence}`,
    };
    replace(this.state,
      h('p', {}, `Version ${state.currentVersion} · `, h('span', { dataset: { status: state.status } }, texts[state.status] || state.status)),
      state.status === 'error' && state.error && state.error !== 'updates_not_configured'
        ? h('small.error-details', {}, state.error) : null,
      state.notes ? h('p.notes', {}, state.notes) : null,
      state.lastCheckedAt ? h('p.meta', {}, `Last checked ${formatDate(state.lastCheckedAt)}`) : null);
    this.install.hidden = state.status !== 'available';
    this.progress.hidden = state.status !== 'downloading';
    this.progress.value = state.progressPercent || 0;
  }
}
