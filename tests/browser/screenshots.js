// Takes the README's screenshots of the page driven by the simulator's demo state:
//   QUORREL_BINARY=... PLAYER_SIM_BINARY=... node screenshots.js OUTPUT_DIR
// The icon font's service is out of reach here; the copy of the font in the
// npm package material-symbols (one of the tests' packages) draws the icons,
// and where that package is missing every icon shows its name as text.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { Harness, waitForCards, waitForImages } = require('./harness');

const SHOTS = [
  { file: 'screenshot-desktop.png', viewport: { width: 1280, height: 800 } },
  { file: 'screenshot-phone.png', viewport: { width: 390, height: 844 } },
];

async function main() {
  const output = process.argv[2];
  if (!output) throw new Error('usage: node screenshots.js OUTPUT_DIR');
  const fontRoute = localIconFont();
  const harness = await Harness.start({ empty: false });
  try {
    const { videos } = await harness.sim.getState();
    for (const shot of SHOTS) {
      const page = await harness.open({ display: 'Living Room TV', viewport: shot.viewport, fontRoute });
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

function localIconFont() {
  let dir;
  try {
    dir = path.dirname(require.resolve('material-symbols/outlined.css'));
  } catch {
    return 'empty';
  }
  const css = fs.readFileSync(path.join(dir, 'outlined.css'), 'utf8')
    .replace('./material-symbols-outlined.woff2', 'https://icons.invalid/material-symbols-outlined.woff2');
  return { css, font: path.join(dir, 'material-symbols-outlined.woff2') };
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
