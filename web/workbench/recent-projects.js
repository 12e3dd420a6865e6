// Recording an opening in the host's recent-projects list. The host writes its file and
// refreshes the tray and the jump list, which takes a while; the opening does not wait for it.
// The new list reaches `recorded`, a failure `failed`: neither is dropped.
//
// No DOM here.
export function recordOpening(recentProjects, { projectId, title, mode }, { recorded, failed }) {
  recentProjects.record({ projectId, title, mode }).then(recorded).catch(failed);
}

// The recent list as shown: each project once, at its latest opening, with how it was opened
// then (the host keeps one entry per project and way of opening). `entries` come newest first.
export function recentOnce(entries) {
  const seen = new Set();
  return entries.filter((entry) => {
    if (seen.has(entry.projectId)) return false;
    seen.add(entry.projectId);
    return true;
  });
}
