// A quit with paid requests in flight: the host says how many ({running}) when it asks the main
// window's page, which asks the person to wait for them (nothing ends; the program runs on) or
// to quit now (they are cut off, and read so afterwards: interrupted (paid) when sent already, not
// sent when not). The count is the host's; the page only says it.

import { choose } from './dom.js';
import { countOf } from './format.js';

export function quitQuestionWords(running) {
  const one = running === 1;
  return {
    title: `${countOf(running, 'paid request')} ${one ? 'is' : 'are'} running`,
    // Whether each has left yet is the host's record, read afterwards: both ways are said.
    message: `Quitting now cuts ${one ? 'it' : 'them'} off: ${one ? 'its answer is' : 'their answers are'} lost.`
      + (one ? ' Sent already, it reads interrupted (paid) afterwards; not sent yet, it reads not sent (nothing paid).'
        : ' Those sent already read interrupted (paid) afterwards; those not sent yet read not sent (nothing paid).')
      + ` Wait for ${one ? 'it' : 'them'}, or quit now.`,
  };
}

// The guard's last word on a quit (see CanvasEditor.guardWindow): true lets the quit go on; with
// requests running it asks and answers false, and `quit()` quits again once the person chose to.
export function quitQuestion({ quit, reveal = () => {}, ask = choose }) {
  let agreed = false;
  let asking = false;
  return (details) => {
    const running = details && Number.isInteger(details.running) ? details.running : 0;
    if (running <= 0 || agreed) {
      agreed = false;
      return true;
    }
    if (asking) return false;
    asking = true;
    reveal();
    ask({
      ...quitQuestionWords(running),
      choices: [
        { label: 'Wait', value: 'wait', kind: 'primary' },
        { label: 'Quit now', value: 'quit', kind: 'danger' },
      ],
      cancel: 'wait',
    }).then((choice) => {
      asking = false;
      if (choice !== 'quit') return;
      agreed = true;
      Promise.resolve(quit()).catch(() => { agreed = false; });
    });
    return false;
  };
}
