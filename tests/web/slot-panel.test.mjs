// The slot panel says how a slot's latest request ended without a result in the words a cancel's
// answer uses, from the state the host's record gives (slot-state.js slotState): never "failed"
// and never a code.
import assert from 'node:assert/strict';
import test from 'node:test';

globalThis.window = { pelm: { invokeCommand: () => Promise.reject(new Error('no host')), listen: () => () => {} } };
const { NOT_SENT_SENTENCE, stateSentence } = await import('../../web/canvas/slot-panel.js');

test('a request that ended without a result is said in words, whoever stopped it', () => {
  const cases = [
    // [what, state, sentence]
    ['a person\'s cancel after it left', { state: 'cancelled', paid: true, cancelledBy: 'person' }, 'Cancelled after it was sent: it was paid for.'],
    ['a person\'s cancel before it left', { state: 'cancelled', paid: false, cancelledBy: 'person' }, 'Cancelled before it was sent: nothing was paid.'],
    ['Turn off between attempts', { state: 'cancelled', paid: true, cancelledBy: 'turnedOff' },
      'Stopped after it was sent: auto-generation was turned off before it was sent again. It was paid for.'],
    ['a pause after an attempt answered without a result', { state: 'cancelled', paid: false, cancelledBy: 'paused', sent: true },
      'Stopped after it was answered without a result: auto-generation was paused before it was sent again. Nothing was paid.'],
    ['Turn off before it left: the slot is ready', { state: 'ready', stoppedBy: 'turnedOff' }, 'Not sent: auto-generation was turned off before it left. Nothing was paid.'],
    ['cut off before it left', { state: 'unsent' }, NOT_SENT_SENTENCE],
    ['a failure has its own line', { state: 'failed', error: 'quota' }, null],
    ['ready, nothing stopped', { state: 'ready' }, null],
    ['no state', null, null],
  ];
  for (const [what, state, said] of cases) {
    const sentence = stateSentence(state);
    assert.equal(sentence, said, what);
    if (sentence) assert.doesNotMatch(sentence, /failed|paid_request_|auto_generation_/, what);
  }
});

test('the panel draws a node\'s slot only from the host\'s reading of it, and is drawn again when that changes', async () => {
  const { READING_SENTENCE, SlotPanel } = await import('../../web/canvas/slot-panel.js');
  const node = { id: 'n', type: 'note', data: {} };
  const panelOf = ({ read, slot = null, draft = null, placeholder = null }) => new SlotPanel({
    readings: {
      read,
      slotOf: () => slot,
      drafts: new Map(draft ? [['n', draft]] : []),
      placeholderOf: () => placeholder,
    },
  });
  const cases = [
    // [what, readings, kind]
    ['not read yet, though a slot may be there', { read: false }, 'reading'],
    ['not read yet, with a draft typed', { read: false, draft: { prompt: 'x' } }, 'reading'],
    ['read: a committed slot', { read: true, slot: { id: 's', revision: 0 } }, 'slot'],
    ['read: a draft of a new slot', { read: true, draft: { prompt: '' } }, 'slot'],
    ['read: no slot, no request', { read: true }, 'request none'],
    ['read: a free request running', { read: true, placeholder: { state: 'running', requestId: 'gen_1' } }, 'request running gen_1'],
  ];
  for (const [what, readings, kind] of cases) assert.equal(panelOf(readings).kindOf(node), kind, what);
  assert.equal(READING_SENTENCE, 'Reading this node’s generation slot…');
});

test('a failure line says what reached the service from the host\'s record, and names no control the panel lacks', async () => {
  const { failureLine } = await import('../../web/canvas/slot-drawing.js');
  const transport = 'PelmAPI transport error: http_transfer_failed:Failed to connect to 127.0.0.1 port 9';
  const cases = [
    // [what, state, line]
    ['a Run now that never reached the service', { state: 'failed', error: transport, unreached: true },
      'Failed: The service could not be reached: nothing was sent or paid.'],
    ['a transport failure after a send left', { state: 'failed', error: transport },
      'Failed: The generation service could not be reached: check the network and the service address under Settings.'],
    ['sent once, never answered', { state: 'failed', error: 'PelmAPI transport error: paid_request_unanswered:Empty reply from server', attempts: 1 },
      'Failed once: It was sent, and the service may have taken it and charged for it, but its answer never came: it was not sent again.'],
  ];
  for (const [what, state, line] of cases) {
    assert.equal(failureLine(state), line, what);
    assert.doesNotMatch(line, /Retry|Failed to connect/, what);
  }
});
