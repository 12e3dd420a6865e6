// A project saved in another window than one that shows it: what that window does (the editor's
// savedElsewhere) and, for a project-canvas window, how it notices. The main window hears a
// canvas window's save from the host ("pelm://project-canvas-update"); a canvas window looks at
// the stored revision of its project itself (the projects' summaries, which carry no document)
// when it is shown or gets the focus, and every few seconds while it is shown.
//
// No DOM here.

// What a window holding revision `held` of the project it shows does about the stored revision
// `stored`: nothing ('none') when the store holds no such project, when it holds the revision the
// window holds (its own save, or nothing new) or one the window has told of already (`told`);
// else it shows the stored project ('load') when nothing here is unsaved, or keeps the unsaved
// edits and says so ('tell'): their save then shows the conflict.
export function savedElsewhereStep({ held, stored, told = null, unsaved }) {
  if (stored === undefined || stored === null || stored === held || stored === told) return 'none';
  return unsaved ? 'tell' : 'load';
}

// The toast of a step ({text, kind}), `where` naming the window that saved ('the canvas window').
export function savedElsewhereNotice(where, step) {
  if (step === 'load') return { text: `Updated from ${where}`, kind: 'info' };
  const who = `${where.charAt(0).toUpperCase()}${where.slice(1)}`;
  return { text: `${who} saved this project; your unsaved changes here are kept`, kind: 'error' };
}

// How often a shown canvas window looks at the stored revision of its project.
export const LOOK_EVERY_MS = 3000;

// Looks at the stored revision of the project an editor shows, and hands a new one to the
// editor's savedElsewhere as saved in `where`. `editor`: {record, saving (saves under way),
// savedElsewhere({projectId, revision, where})}; `storedRevision(projectId)` answers the stored
// revision (undefined when there is none). One look at a time; an answer that comes after a
// save began or ended, or after another record was shown, may be of before it and is dropped
// (the next look asks again).
export class StoredRevisionWatch {
  constructor(editor, storedRevision, { where = 'another window', every = LOOK_EVERY_MS, timers = globalThis } = {}) {
    this.editor = editor;
    this.storedRevision = storedRevision;
    this.where = where;
    this.every = every;
    this.timers = timers;
    this.timer = null;
    this.looking = null;
  }

  // Looks every `every` milliseconds until stop().
  start() {
    if (this.timer === null) this.timer = this.timers.setInterval(() => this.look().catch(() => {}), this.every);
  }

  stop() {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  // One look (the one under way, when there is one); answers whether the editor did something.
  look() {
    if (!this.looking) this.looking = this.lookOnce().finally(() => { this.looking = null; });
    return this.looking;
  }

  async lookOnce() {
    const editor = this.editor;
    const record = editor.record;
    if (!record || editor.saving) return false;
    const revision = await this.storedRevision(record.id);
    if (editor.record !== record || editor.saving) return false;
    return editor.savedElsewhere({ projectId: record.id, revision, where: this.where });
  }
}
