import assert from 'node:assert/strict';
import test from 'node:test';

import { describeError, errorCode } from '../../web/lib/messages.js';

test('an error text becomes a sentence to act on, the raw text kept for the details line', () => {
  const cases = [
    // [what, error, code, sentence (or a part of it), details]
    ['a code with a detail', 'scene_node_geometry_invalid:node-7', 'scene_node_geometry_invalid',
      'A node got an impossible size or position. Undo the last change and try again.', 'scene_node_geometry_invalid:node-7'],
    ['the placeholder update host', 'updates_not_configured', 'updates_not_configured',
      'Updates are not configured in this build', 'updates_not_configured'],
    ['a code inside a text of the service client',
      'PelmAPI transport error: http_transfer_failed: Could not resolve host', 'http_transfer_failed',
      'The generation service could not be reached: check the network and the service address under Settings.',
      'PelmAPI transport error: http_transfer_failed: Could not resolve host'],
    ['a service client text without a code', 'PelmAPI async task timed out', null,
      'The generation service refused the request.', 'PelmAPI async task timed out'],
    ['a family by its ending', 'generation_slot_revision_conflict', 'generation_slot_revision_conflict',
      'This was changed elsewhere meanwhile: reload it and try again.', 'generation_slot_revision_conflict'],
    ['a known code wins over its family', 'project_not_found:p1', 'project_not_found',
      'This project no longer exists: it was deleted. Save your work as a new project.', 'project_not_found:p1'],
    ['a missing argument', 'ipc_agentId_required', 'ipc_agentId_required',
      'The request was missing something it needs. This is a fault of the page; reload it (Ctrl+R) and try again.',
      'ipc_agentId_required'],
    ['an unknown code', 'frobnication_failed:x', 'frobnication_failed', 'The action failed.', 'frobnication_failed:x'],
    ['a sentence of the page', new Error('Name a folder.'), null, 'Name a folder.', null],
    ['a relative storage folder', 'storage_root_not_absolute:rel/x', 'storage_root_not_absolute',
      'Give the full path of the folder, starting with “/”.', 'storage_root_not_absolute:rel/x'],
    ['nothing at all', undefined, null, 'unknown error', null],
  ];
  for (const [what, error, code, sentence, details] of cases) {
    assert.deepEqual(describeError(error), { code, sentence, details }, what);
  }
});

test('a code is snake case up to the first colon, never a sentence that has one', () => {
  const cases = [
    ['capability_denied:AssetsRead', 'capability_denied'],
    ['ipc_command_not_allowed: projects.list', 'ipc_command_not_allowed'],
    ['Stored: yes', null],
    ['single', null],
    ['Bad_code', null],
  ];
  for (const [text, code] of cases) assert.equal(errorCode(text), code, text);
});
