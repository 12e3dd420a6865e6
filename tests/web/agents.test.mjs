import assert from 'node:assert/strict';
import test from 'node:test';

import { agentErrorMessage, agentStatus } from '../../web/workbench/agents.js';

test('only an agent whose program was found can run; the others say why', () => {
  const cases = [
    [{ id: 'codex', installed: true, cliPath: '/home/u/.local/bin/codex', source: 'path' }, true, /Runs \/home\/u\/\.local\/bin\/codex/],
    [{ id: 'claude', installed: true, cliPath: '/e/claude', source: 'vscode-ext' }, true, /Runs \/e\/claude/],
    [{ id: 'pelm', label: 'Pelm Agent', installed: true, cliPath: 'pelm://local-runtime', source: 'runtime' }, false, /Built into Pelm/],
    [{ id: 'claude', installed: true, source: 'cc-switch', apiKey: 'sk-…1234' }, false, /settings were found, but not its program/],
    [{ id: 'gemini', installed: false, downloadUrl: 'https://example.org' }, false, /Not found on this machine/],
  ];
  for (const [agent, runnable, reason] of cases) {
    const status = agentStatus(agent);
    assert.equal(status.runnable, runnable, agent.id);
    assert.match(status.reason, reason, agent.id);
  }
});

test('a failed run reads as a sentence, never as its code', () => {
  const cases = [
    ['agent_not_cli_backed:pelm', /not a command-line program/],
    ['agent_cli_not_installed:codex', /Press Refresh/],
    ['agent_cli_failed:3:empty output', /exit code 3 and gave no answer/],
    ['agent_cli_failed:-1:boom: it broke', /exit code -1/],
    ['agent_cli_timeout', /120 seconds/],
    ['agent_cli_spawn_failed:/x/codex', /could not be started/],
    ['ipc_prompt_required', /^Write a prompt first\.$/],
    ['something_else', /could not be run/],
    // Failures the other pages explain in their own words are no failure of the agent's here.
    ['agent_model_invalid:-x', /^The agent could not be run\.$/],
    ['invoke_unavailable', /^The agent could not be run\.$/],
    ['ipc_agentId_required', /^The agent could not be run\.$/],
    ['Not a code at all', /^The agent could not be run\.$/],
  ];
  for (const [code, sentence] of cases) {
    const text = agentErrorMessage(code);
    assert.match(text, sentence, code);
    assert.doesNotMatch(text, /agent_|_/, code);
  }
  assert.match(agentErrorMessage(new Error('agent_cli_timeout')), /120 seconds/);
});
