// A page the host loaded again after its web content process ended (a crash, an out-of-memory
// kill) has "pelmRecovered=1" in its address. The page says so in one line, takes its state
// from the host as any page does, and offers back the draft of the project it showed, though
// that draft was written in this run of the program (drafts.js offers only earlier runs'
// otherwise). The mark leaves the address at once, so that a reload by hand says nothing.
//
// The main window keeps the project its canvas shows in its address ("pelmProject"), so that
// the page loaded again opens it again; a canvas window's address names its project anyway.

import { h } from './dom.js';

export const RECOVERED_PARAM = 'pelmRecovered';
export const SHOWN_PROJECT_PARAM = 'pelmProject';
export const RECOVERED_LINE = 'This page stopped and was loaded again.';

let recovered = false;
let offerFor = null; // the project whose draft of this run is offered once

// Reads and removes the mark; `params` are the address's parameters, `projectParam` the one that
// names the project the page showed. Answers whether the page was loaded again.
export function takeRecoveredMark(params, projectParam, { location = window.location, history = window.history } = {}) {
  if (params.get(RECOVERED_PARAM) !== '1') return false;
  recovered = true;
  offerFor = params.get(projectParam) || null;
  params.delete(RECOVERED_PARAM);
  const url = new URL(location.href);
  url.searchParams.delete(RECOVERED_PARAM);
  history.replaceState(history.state, '', url.href);
  return true;
}

export function pageRecovered() {
  return recovered;
}

// Whether the draft of `projectId` is offered whatever run wrote it: once, for the project the
// page showed when it ended.
export function takeDraftOfRecovery(projectId) {
  if (!offerFor || offerFor !== projectId) return false;
  offerFor = null;
  return true;
}

// Keeps the project shown in the address (null: none), for a page loaded again.
export function keepShownProject(projectId, { location = window.location, history = window.history } = {}) {
  const url = new URL(location.href);
  if (projectId) url.searchParams.set(SHOWN_PROJECT_PARAM, projectId);
  else url.searchParams.delete(SHOWN_PROJECT_PARAM);
  if (url.href !== location.href) history.replaceState(history.state, '', url.href);
}

// The line that says the page was loaded again, with a button that puts it away.
export function recoveredLine() {
  const line = h('div.page-recovered', { role: 'status' },
    h('span', {}, RECOVERED_LINE),
    h('button', { type: 'button', title: 'Dismiss', onclick: () => line.remove() }, '×'));
  return line;
}
