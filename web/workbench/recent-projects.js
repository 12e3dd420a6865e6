// Recording an opening in the host's recent-projects list. The host writes its file and
// refreshes the tray and the jump list, which takes a while; the opening does not wait for it.
// The new list reaches `recorded`, a failure `failed`: neither is dropped.
//
// No DOM here.
export function recordOpening(recentProjects, { projectId, title, mode }, { recorded, failed }) {
  recentProjects.record({ projectId, title, mode }).then(recorded).catch(failed);
}
