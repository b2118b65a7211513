// Takes the README's screenshots of the page driven by the simulator's demo state:
//   QUORREL_BINARY=... PLAYER_SIM_BINARY=... node screenshots.js OUTPUT_DIR
// The icon font is out of reach here, so every icon shows its name as text.
'use strict';

const path = require('node:path');
const { Harness, waitForCards, waitForImages } = require('./harness');

const SHOTS = [
  { file: 'screenshot-desktop.png', viewport: { width: 1280, height: 800 } },
  { file: 'screenshot-phone.png', viewport: { width: 390, height: 844 } },
];

async function main() {
  const output = process.argv[2];
  if (!output) throw new Error('usage: node screenshots.js OUTPUT_DIR');
  const harness = await Harness.start({ empty: false });
  try {
    const { videos } = await harness.sim.getState();
    for (const shot of SHOTS) {
      const page = await harness.open({ display: 'Living Room TV', viewport: shot.viewport });
      await waitForCards(page, videos.length);
      await waitForImages(page);
      await page.waitForFunction(() => currentTimestamp.textContent !== '');
      await page.screenshot({ path: path.join(output, shot.file) });
      await page.context().close();
    }
  } finally {
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
