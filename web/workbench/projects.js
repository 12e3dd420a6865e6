// Projects: the list from the summaries, create, rename, open (here or in a canvas window),
// delete, and the recent projects.
import { projects, recentProjects } from '../lib/api.js';
import { busy, errorLine, h, replace, section } from '../lib/dom.js';
import { formatDate } from '../lib/format.js';
import { recentOnce } from './recent-projects.js';

export class ProjectsView {
  constructor(workbench) {
    this.workbench = workbench;
    this.errors = errorLine();
    this.list = h('div.project-list');
    this.recent = h('ol.recent-list');
    this.recentEmpty = h('p.empty.recent-empty', { hidden: true }, 'Projects you open appear here.');
    this.name = h('input', { name: 'project-name', placeholder: 'New project name', required: true });
    const create = h('button.primary', { type: 'submit' }, 'Create project');
    const form = h('form.inline-form', {
      onsubmit: (event) => {
        event.preventDefault();
        busy(create, 'Create project', this.errors, () => this.create());
      },
    }, this.name, create);
    this.element = h('div.view.projects-view',
      section('Projects', form, this.errors, this.list),
      section('Recent', this.recentEmpty, this.recent));
  }

  shown() {
    if (this.loaded) this.refresh();
  }

  focusCreate() {
    this.name.focus();
  }

  async create() {
    const name = this.name.value.trim();
    if (!name) throw new Error('A project needs a name');
    const record = await projects.create({ name, document: { title: name } });
    this.name.value = '';
    await this.refresh();
    await this.workbench.openProject(record.id);
  }

  async refresh() {
    await busy(null, 'Projects', this.errors, async () => {
      const summaries = await projects.listSummaries();
      this.loaded = true;
      this.render(summaries);
      this.recorded(await recentProjects.sync(
        summaries.map((summary) => ({ projectId: summary.id, title: summary.name })),
      ));
    });
  }

  render(summaries) {
    if (!summaries.length) {
      replace(this.list, h('p.empty', {}, 'No projects yet. Give the first one a name above.'));
      return;
    }
    replace(this.list, summaries.map((summary) => this.card(summary)));
  }

  card(summary) {
    const errors = errorLine();
    const title = h('h3', {}, summary.name);
    const open = h('button.primary', { onclick: () => busy(open, 'Open', errors, () => this.workbench.openProject(summary.id)) }, 'Open');
    const window = h('button', { onclick: () => busy(window, 'Open in window', errors, () => this.workbench.openProject(summary.id, 'canvas')) }, 'Open in window');
    const rename = h('button', { onclick: () => this.renaming(card, summary, errors) }, 'Rename');
    const remove = h('button.danger', {
      onclick: () => {
        if (remove.dataset.confirm !== 'yes') {
          remove.dataset.confirm = 'yes';
          remove.textContent = 'Delete for good?';
          setTimeout(() => { remove.dataset.confirm = ''; remove.textContent = 'Delete'; }, 4000);
          return;
        }
        busy(remove, 'Delete', errors, async () => {
          await projects.delete({ projectId: summary.id, expectedRevision: summary.revision });
          this.workbench.projectDeleted(summary);
          await this.refresh();
        });
      },
    }, 'Delete');
    const card = h('article.project-card', { dataset: { projectId: summary.id } },
      title,
      h('p.meta', {}, `Changed ${formatDate(summary.updatedAt)}`),
      h('div.actions', open, window, rename, remove),
      errors);
    return card;
  }

  renaming(card, summary, errors) {
    const input = h('input', { value: summary.name, name: 'rename' });
    const save = h('button.primary', { type: 'submit' }, 'Save');
    const form = h('form.inline-form', {
      onsubmit: (event) => {
        event.preventDefault();
        busy(save, 'Rename', errors, async () => {
          const name = input.value.trim();
          if (!name) throw new Error('A project needs a name');
          const record = await projects.get(summary.id);
          if (!record) throw new Error(`project_not_found:${summary.id}`);
          const document = { ...(record.document || {}), title: name };
          const saved = await projects.saveDocument({ projectId: record.id, expectedRevision: record.revision, document });
          this.workbench.projectRenamed(saved);
          await this.refresh();
        });
      },
    }, input, save, h('button', { type: 'button', onclick: () => form.remove() }, 'Cancel'));
    card.querySelector('h3').after(form);
    input.focus();
  }

  recorded(entries) {
    // An empty list is a sentence, not a numbered item.
    const empty = !Array.isArray(entries) || !entries.length;
    this.recentEmpty.hidden = !empty;
    this.recent.hidden = empty;
    if (empty) {
      replace(this.recent);
      return;
    }
    replace(this.recent, recentOnce(entries).map((entry) => h('li', {},
      h('button.link', {
        onclick: () => this.workbench.openProject(entry.projectId, entry.mode).catch((error) => busy(null, 'Open', this.errors, () => Promise.reject(error))),
      }, entry.title),
      h('span.meta', {}, ` ${entry.mode === 'canvas' ? 'canvas window' : 'workbench'} · ${formatDate(entry.openedAt)}`))));
  }
}
