import assert from 'node:assert/strict';
import test from 'node:test';

import { AGENT_RUN, describeError, errorCode, quotaLines } from '../../web/lib/messages.js';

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
    // A paid request that ended without a result is said in words, never as its code.
    ['a paid send whose answer never came', 'PelmAPI transport error: paid_request_unanswered:http_timed_out:after 30 s',
      'paid_request_unanswered',
      'It was sent, and the service may have taken it and charged for it, but its answer never came: it was not sent again.',
      'PelmAPI transport error: paid_request_unanswered:http_timed_out:after 30 s'],
    ['cancelled after it left', 'paid_request_cancelled:after_sending', 'paid_request_cancelled',
      'Cancelled after it was sent: it was paid for.', 'paid_request_cancelled:after_sending'],
    ['cancelled before it left', 'paid_request_cancelled:before_sending', 'paid_request_cancelled',
      'Cancelled before it was sent: nothing was paid.', 'paid_request_cancelled:before_sending'],
    ['stopped by Turn off', 'auto_generation_off', 'auto_generation_off',
      'Not sent: auto-generation was turned off before it left. Nothing was paid.', 'auto_generation_off'],
  ];
  for (const [what, error, code, sentence, details] of cases) {
    assert.deepEqual(describeError(error), { code, sentence, details }, what);
  }
});

test("an agent's failure reads the same on every page, but for two codes the agents page says otherwise", () => {
  const exit = 'The agent stopped with exit code 3 and gave no answer.';
  const cases = [
    // [error, sentence elsewhere, sentence under the agents page's Run button]
    ['agent_cli_failed:3:quota exhausted', exit, exit],
    ['agent_cli_timeout', 'The agent gave no answer within 120 seconds and was stopped.',
      'The agent gave no answer within 120 seconds and was stopped.'],
    ['agent_cli_spawn_failed:/x/codex', 'The agent’s program could not be started.',
      'The agent’s program could not be started.'],
    ['agent_not_cli_backed:pelm', 'This agent cannot run on this computer.',
      'This agent is not a command-line program and cannot be run from here.'],
    ['ipc_prompt_required',
      'The request was missing something it needs. This is a fault of the page; reload it (Ctrl+R) and try again.',
      'Write a prompt first.'],
    ['project_not_found:p1', 'This project no longer exists: it was deleted. Save your work as a new project.',
      'The agent could not be run.'],
  ];
  for (const [error, elsewhere, agentRun] of cases) {
    assert.deepEqual(describeError(error), { code: errorCode(error), sentence: elsewhere, details: error }, error);
    assert.deepEqual(describeError(error, AGENT_RUN), { code: errorCode(error), sentence: agentRun, details: error }, error);
  }
  assert.deepEqual(describeError(new Error('boom'), AGENT_RUN),
    { code: null, sentence: 'The agent could not be run.', details: 'boom' });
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

test('the quota is said in words, never as the service\'s members', () => {
  const cases = [
    [{ available: false, reason: 'not_authenticated' }, [['Quota', 'Log in to see what is left of your quota.']]],
    [{ available: false, reason: 'suspended' }, [['Quota', 'The service does not say what is left of your quota.']]],
    [{ balance: 42, currency: 'credits', details: { x: 1 } }, [['Balance', '42'], ['Currency', 'credits']]],
    [{ available: true, remaining_credits: 7 }, [['Remaining credits', '7']]],
    [null, []],
  ];
  for (const [quota, lines] of cases) assert.deepEqual(quotaLines(quota), lines, JSON.stringify(quota));
});
