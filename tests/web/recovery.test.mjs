// A page loaded again after its process ended: the mark in its address, the draft it offers
// once, and the quit question with paid requests running.
import assert from 'node:assert/strict';
import test from 'node:test';

import { quitQuestion, quitQuestionWords } from '../../web/lib/quit-question.js';
import { keepShownProject, pageRecovered, takeDraftOfRecovery, takeRecoveredMark } from '../../web/lib/recovery.js';

function place(href) {
  const location = { href };
  const history = { state: null, replaceState: (state, title, next) => { location.href = next; } };
  return { location, history };
}

test('the mark leaves the address and the shown project is offered its draft once', () => {
  const here = place('pelm-app://localhost/index.html?pelmWindow=project-canvas&projectId=p1&pelmRecovered=1');
  const params = new URL(here.location.href).searchParams;
  assert.equal(takeRecoveredMark(params, 'projectId', here), true);
  assert.equal(here.location.href, 'pelm-app://localhost/index.html?pelmWindow=project-canvas&projectId=p1');
  assert.equal(pageRecovered(), true);
  assert.equal(takeDraftOfRecovery('p2'), false);
  assert.equal(takeDraftOfRecovery('p1'), true);
  assert.equal(takeDraftOfRecovery('p1'), false);
});

test('an address without the mark is a page like any other, and the shown project is kept in it', () => {
  const here = place('pelm-app://localhost/index.html');
  assert.equal(takeRecoveredMark(new URL(here.location.href).searchParams, 'pelmProject', here), false);
  keepShownProject('a b', here);
  assert.equal(here.location.href, 'pelm-app://localhost/index.html?pelmProject=a+b');
  keepShownProject(null, here);
  assert.equal(here.location.href, 'pelm-app://localhost/index.html');
});

test('a quit with requests running asks; Wait keeps the program, Quit now quits once without asking again', async () => {
  const asked = [];
  let answer = 'wait';
  let quits = 0;
  const guard = quitQuestion({
    quit: () => { quits += 1; return Promise.resolve(); },
    ask: (question) => { asked.push(question); return Promise.resolve(answer); },
  });
  assert.equal(guard(null), true);
  assert.equal(guard({ running: 0 }), true);
  assert.equal(guard({ running: 1 }), false);
  assert.equal(guard({ running: 1 }), false, 'asked once while the question is open');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(asked.length, 1);
  assert.equal(asked[0].title, '1 paid request is running');
  assert.deepEqual(asked[0].choices.map((choice) => choice.label), ['Wait', 'Quit now']);
  assert.equal(quits, 0);
  answer = 'quit';
  assert.equal(guard({ running: 2 }), false);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(asked[1].title, '2 paid requests are running');
  assert.equal(quits, 1);
  assert.equal(guard({ running: 2 }), true, 'the quit the person chose goes on');
  assert.equal(guard({ running: 2 }), false, 'a later quit asks again');
});

test('the question says what a quit cuts off: sent already, interrupted and paid; not sent yet, not sent', () => {
  const cases = [
    [1, '1 paid request is running', 'Quitting now cuts it off: its answer is lost. Sent already, it reads interrupted (paid) afterwards;'
      + ' not sent yet, it reads not sent (nothing paid). Wait for it, or quit now.'],
    [3, '3 paid requests are running', 'Quitting now cuts them off: their answers are lost. Those sent already read interrupted (paid)'
      + ' afterwards; those not sent yet read not sent (nothing paid). Wait for them, or quit now.'],
  ];
  for (const [running, title, message] of cases) assert.deepEqual(quitQuestionWords(running), { title, message }, String(running));
});
