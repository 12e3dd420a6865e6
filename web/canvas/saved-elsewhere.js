// Whether the scene a window shows is saved, and a project saved in another window than one
// that shows it: what that window does (the editor's savedElsewhere) and, for a project-canvas
// window, how it notices. Whether a scene is saved is read from the revision the store holds:
// the window says so only while the store holds the revision its own save wrote (or its reading
// read) and nothing is unsaved. The main window hears a canvas window's save from the host
// ("pelm://project-canvas-update") and of a rename in its Projects view; a canvas window looks at
// the stored revision of its project itself (the projects' summaries, which carry no document)
// when it is shown or gets the focus, and every few seconds while it is shown, and so learns of
// every save, rename and deletion made elsewhere.
//
// No DOM here.

// What a window told of a deletion keeps as the revision it told of (see savedElsewhereStep).
export const DELETED = 'deleted';

// What a window holding revision `held` of the project it shows does about the stored revision
// `stored` (null: the store holds no such project; undefined: nothing is known): nothing
// ('none') when nothing is known or the store holds the revision the window holds (its own save,
// or nothing new); else it shows the stored project ('load') when nothing here is unsaved, or
// keeps the unsaved edits and says so ('tell'), once a revision (`told`: the one it told of
// already): their save then shows the conflict. Unsaved edits undone back to the save point
// leave nothing to keep: a revision told of is then shown too. A project the window read or
// saved (it holds a revision) that the store no longer holds was deleted: the window says so
// ('deleted'), once (`told` DELETED), whatever is unsaved; a window that never had it stored has
// nothing to say.
export function savedElsewhereStep({ held, stored, told = null, unsaved }) {
  const holds = held !== null && held !== undefined;
  if (stored === null) return holds && told !== DELETED ? 'deleted' : 'none';
  if (stored === undefined || stored === held) return 'none';
  if (!unsaved) return 'load';
  return stored === told ? 'none' : 'tell';
}

// The toast of a step ({text, kind}), `where` naming the window that saved ('the canvas window').
export function savedElsewhereNotice(where, step) {
  if (step === 'load') return { text: `Updated from ${where}`, kind: 'info' };
  const who = `${where.charAt(0).toUpperCase()}${where.slice(1)}`;
  return { text: `${who} saved this project; your unsaved changes here are kept`, kind: 'notice' };
}

// The toast of a step after a rename of the project shown: none when the renamed project is
// shown (its name says it), else that the unsaved edits here are kept.
export function renamedNotice(step) {
  return step === 'tell' ? { text: 'This project was renamed; your unsaved changes here are kept', kind: 'notice' } : null;
}

// Whether the store holds the scene a window shows, and the window's saves, one at a time.
// `held()` answers the revision of the project the window holds: the one its own save wrote or
// its reading read (the record it shows). `stored` is the newest revision the store is known to
// hold: that one, or one saved elsewhere since that the window heard of; null once the store
// was found to hold no such project (deleted elsewhere). A save waits for the saves of the
// window before it and is made at the revision the window holds when its turn comes, the one
// the save before it wrote: two saves begun together (two results landing at once) never meet
// each other as a conflict. A save answers once the store holds every edit made before its
// write was answered: a result that lands while another result's save is under way finds the
// canvas unsaved (the first result, not stored yet) and asks for no save of its own, so the save
// under way writes it right after, unless a save of the window waits to.
export class SavedState {
  constructor(held) {
    this.held = held;
    this.stored = null;
    this.saving = 0; // saves under way or waiting for their turn
    this.line = Promise.resolve();
  }

  // The window shows the project as the store holds it now: read, or written by its save.
  shown() {
    this.stored = this.held();
  }

  // The store was found to hold `revision`: null when it holds no such project; undefined
  // when nothing is known (changes nothing).
  heard(revision) {
    if (revision !== undefined) this.stored = revision;
  }

  // Whether the store was found to hold no such project while the window holds a revision of
  // it (read or saved here): it was deleted elsewhere.
  get deleted() {
    const held = this.held();
    return held !== null && held !== undefined && this.stored === null;
  }

  // Whether the store holds the revision the window holds (none when the window shows a project
  // the store did not hold when it was read).
  get holds() {
    const held = this.held();
    return held !== null && held !== undefined && this.stored === held;
  }

  // Whether the store holds the scene shown; `unsaved`: whether edits here are not saved.
  saved(unsaved) {
    return !unsaved && this.holds;
  }

  // Settles once the saves under way or waiting now are done.
  get idle() {
    return this.line;
  }

  // Runs `write(expectedRevision)` once the saves before it are done: at the revision the window
  // then holds, or at `over` when given (a stored revision made elsewhere, to be written over).
  // `write` shows the record it wrote (see shown) and answers it, or answers null when it wrote
  // nothing. Once it wrote, `more()` answers whether edits came meanwhile (a promise, once the
  // edits under way are done): they are written too, at the revision it wrote, while no other
  // save waits. Answers what the last `write` answers.
  save(write, over = null, more = () => false) {
    this.saving += 1;
    const turn = this.line.then(async () => {
      let written = await write(over ?? this.held());
      while (written && (await more()) && this.saving === 1) written = await write(this.held());
      return written;
    });
    this.line = turn.then(() => {}, () => {});
    return turn.finally(() => {
      this.saving -= 1;
    });
  }
}

// How often a shown canvas window looks at the stored revision of its project.
export const LOOK_EVERY_MS = 3000;

// Looks at the stored revision of the project an editor shows, and hands a new one to the
// editor's savedElsewhere as saved in `where`. `editor`: {record, saving (saves under way),
// savedElsewhere({projectId, revision, where})}; `storedRevision(projectId)` answers the stored
// revision (null when the store holds no such project). One look at a time; an answer that
// comes after a save began or ended, or after another record was shown, may be of before it and
// is dropped (the next look asks again).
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
