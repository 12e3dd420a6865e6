import assert from 'node:assert/strict';
import test from 'node:test';

import { MIN_CANVAS_WIDTH, RAIL_WIDTH, openPanels } from '../../web/canvas/panels.js';

test('side panels nobody chose give way in order while the canvas is too narrow', () => {
  const panels = (generation = null, inspector = null) => [
    { name: 'generation', width: 300, choice: generation },
    { name: 'inspector', width: 250, choice: inspector },
  ];
  const cases = [
    // [what, canvas width with both open, panels, generation open, inspector open]
    ['a large window keeps both', 840, panels(), true, true],
    ['exactly the least width keeps both', MIN_CANVAS_WIDTH, panels(), true, true],
    // The smallest window (1,080 wide) leaves the canvas about 490 with both open.
    ['the smallest window: the generation panel goes', 490, panels(), false, true],
    ['narrower still: both go', 300, panels(), false, false],
    ['a panel opened by hand stays open', 490, panels(true), true, false],
    ['a panel closed by hand stays closed', 1200, panels(null, false), true, false],
    ['both chosen open: the canvas is left narrow', 300, panels(true, true), true, true],
  ];
  for (const [what, width, list, generation, inspector] of cases) {
    const open = openPanels(width, list);
    assert.deepEqual([open.get('generation'), open.get('inspector')], [generation, inspector], what);
  }
  // The room a collapsed panel gives back counts for the next: 490 + 300 - rail is enough.
  assert.ok(490 + 300 - RAIL_WIDTH >= MIN_CANVAS_WIDTH);
});
