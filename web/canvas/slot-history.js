// A node's history in its panel: every paid request of the node, whatever road sent it, as the
// host lists it (paid-requests.js readHistory).
import { errorText } from '../lib/bridge.js';
import { h, replace } from '../lib/dom.js';
import { formatDate } from '../lib/format.js';
import { modelBundle, modelName } from '../lib/model-bundle.js';
import { readHistory } from './paid-requests.js';

// Reads the history of the node `nodeId` of the project `projectId` and draws it into `list`.
export async function showHistory(list, projectId, nodeId) {
  try {
    const entries = await readHistory(projectId, nodeId);
    replace(list, entries.length ? entries.map((entry) => h('li', { dataset: { road: entry.road } },
      h('span.muted', {}, formatDate(entry.at)), ' ',
      h('strong', {}, entry.model ? modelName(modelBundle().bundle, entry.model) : 'model chosen by the system'), ': ',
      h('q', {}, entry.prompt || '(no prompt)'), ' → ', entry.outcome))
      : h('li.muted', {}, 'Nothing generated for this node yet.'));
  } catch (error) {
    replace(list, h('li.error-line', {}, errorText(error)));
  }
}
