// Local agents: the detected command-line agents; run one on a prompt and show its answer.
import { agents as agentCommands } from '../lib/api.js';
import { busy, errorLine, h, replace, section } from '../lib/dom.js';

export class AgentsView {
  constructor() {
    this.errors = errorLine();
    this.list = h('div.agent-list');
    this.agent = h('select', { name: 'agent' });
    this.prompt = h('textarea', { name: 'agent-prompt', rows: 5, placeholder: 'Ask the agent' });
    this.answer = h('pre.answer', { hidden: true });
    const run = h('button.primary', { type: 'submit' }, 'Run');
    this.element = h('div.view.agents-view',
      section('Local agents', this.list),
      section('Ask an agent', h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          busy(run, 'Agent', this.errors, () => this.run());
        },
      }, h('label', {}, 'Agent', this.agent), h('label', {}, 'Prompt', this.prompt), h('div.actions', run)),
      this.errors, this.answer));
  }

  shown() {
    if (!this.loaded) this.refresh();
  }

  async refresh() {
    await busy(null, 'Agents', this.errors, async () => {
      const answer = await agentCommands.list();
      this.loaded = true;
      const agents = answer.agents || [];
      replace(this.list, agents.length ? agents.map((agent) => h('article.agent-card', { dataset: { agentId: agent.id } },
        h('h3', {}, agent.label, h('span.badge', { className: agent.installed ? 'on' : 'off' }, agent.installed ? 'installed' : 'not found')),
        h('p.meta', {}, agent.cliPath || agent.source || agent.downloadUrl || ''),
        agent.activeModel ? h('p.meta', {}, `Model: ${agent.activeModel}`) : null)) : h('p.empty', {}, 'No agents found.'));
      replace(this.agent, agents.filter((agent) => agent.installed).map((agent) => h('option', { value: agent.id }, agent.label)));
    });
  }

  async run() {
    const agentId = this.agent.value;
    const prompt = this.prompt.value.trim();
    if (!agentId) throw new Error('No installed agent to run');
    if (!prompt) throw new Error('Write a prompt');
    this.answer.hidden = false;
    this.answer.textContent = 'Running…';
    try {
      const answer = await agentCommands.run({ agentId, prompt });
      this.answer.textContent = answer.content || answer.stderr || '(no output)';
    } catch (error) {
      this.answer.textContent = '';
      throw error;
    }
  }
}
