// Local agents: which detected command-line agents can run on this machine and why the others
// cannot; run one on a prompt and show its answer. Refresh detects the agents again, so one
// installed meanwhile shows up without a restart.
import { agents as agentCommands } from '../lib/api.js';
import { busy, errorLine, h, replace, section } from '../lib/dom.js';
import { errorText } from '../lib/bridge.js';
import { AGENT_RUN, describeError } from '../lib/messages.js';

// Whether an agent of `agents.list` can be run here, and a sentence that says why (not).
// Only an agent whose program was found runs; the system's own agent is no program at all, and
// settings found without a program do not make one.
export function agentStatus(agent) {
  if (agent.source === 'runtime') {
    return { runnable: false, reason: 'Built into Pelm: it is not a command-line program, so it cannot be asked from here.' };
  }
  if (agent.cliPath) return { runnable: true, reason: `Runs ${agent.cliPath}` };
  if (agent.installed) {
    return { runnable: false, reason: 'Its settings were found, but not its program. Install the program, then press Refresh.' };
  }
  return { runnable: false, reason: 'Not found on this machine. Install it, then press Refresh.' };
}

// A sentence a person can act on for a failed run; the code stays in the details.
export function agentErrorMessage(error) {
  return describeError(error, AGENT_RUN).sentence;
}

export class AgentsView {
  constructor() {
    this.errors = errorLine();
    this.runErrors = errorLine();
    this.list = h('div.agent-groups');
    this.agent = h('select', { name: 'agent' });
    this.prompt = h('textarea', { name: 'agent-prompt', rows: 5, placeholder: 'Ask the agent' });
    this.answer = h('pre.answer', { hidden: true });
    this.none = h('p.empty.agents-none', { hidden: true },
      'No agent can run here yet: install one of those listed, then press Refresh.');
    this.runButton = h('button.primary', { type: 'submit' }, 'Run');
    this.refreshButton = h('button', { type: 'button', title: 'Detect the agents again', onclick: () => this.refresh() }, 'Refresh');
    this.element = h('div.view.agents-view',
      h('section.panel', {},
        h('div.panel-head', {}, h('h2', {}, 'Local agents'), this.refreshButton),
        this.errors, this.list),
      section('Ask an agent', h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          this.run();
        },
      }, this.none, h('label', {}, 'Agent', this.agent), h('label', {}, 'Prompt', this.prompt), h('div.actions', this.runButton)),
      this.runErrors, this.answer));
  }

  shown() {
    if (!this.loaded) this.refresh();
  }

  async refresh() {
    await busy(this.refreshButton, 'Agents', this.errors, async () => {
      const answer = await agentCommands.list();
      this.loaded = true;
      this.render(answer.agents || []);
    });
  }

  render(agents) {
    const entries = agents.map((agent) => ({ agent, ...agentStatus(agent) }));
    const card = ({ agent, runnable, reason }) => h('article.agent-card', { dataset: { agentId: agent.id, runnable: String(runnable) } },
      h('h3', {}, agent.label, h('span.badge', { className: runnable ? 'on' : 'off' }, runnable ? 'can run' : 'cannot run')),
      h('p.meta.agent-reason', {}, reason),
      agent.activeModel ? h('p.meta', {}, `Model: ${agent.activeModel}`) : null,
      !runnable && agent.downloadUrl ? h('p.meta', {}, h('a', { href: agent.downloadUrl, target: '_blank', rel: 'noreferrer' }, 'Installation page')) : null);
    const group = (title, items) => items.length
      ? h('div.agent-group', {}, h('h3.group-title', {}, title), h('div.agent-list', {}, items.map(card)))
      : null;
    const runnable = entries.filter((entry) => entry.runnable);
    const others = entries.filter((entry) => !entry.runnable);
    replace(this.list, agents.length
      ? [group('Can run here', runnable), group('Cannot run here', others)]
      : h('p.empty', {}, 'No agents found.'));
    const chosen = this.agent.value;
    replace(this.agent, runnable.map(({ agent }) => h('option', { value: agent.id, selected: agent.id === chosen }, agent.label)));
    this.none.hidden = runnable.length > 0;
    this.agent.disabled = !runnable.length;
    this.runButton.disabled = !runnable.length;
  }

  async run() {
    const agentId = this.agent.value;
    const prompt = this.prompt.value.trim();
    this.runErrors.hidden = true;
    if (!agentId || !prompt) {
      this.showRunError(agentId ? AGENT_RUN.sentences.ipc_prompt_required : 'No agent can run here yet: install one, then press Refresh.');
      return;
    }
    this.runButton.disabled = true;
    this.answer.hidden = false;
    this.answer.textContent = 'Running…';
    try {
      const answer = await agentCommands.run({ agentId, prompt });
      this.answer.textContent = answer.content || answer.stderr || '(no output)';
    } catch (error) {
      // Nothing to show in the answer box: it goes away, and the error says what happened.
      this.answer.hidden = true;
      this.answer.textContent = '';
      this.showRunError(agentErrorMessage(error), errorText(error));
    } finally {
      this.runButton.disabled = false;
    }
  }

  showRunError(sentence, details = '') {
    replace(this.runErrors, h('span', {}, sentence), details ? h('small.details', {}, details) : null);
    this.runErrors.hidden = false;
  }
}
