// The page in forced colours (a high-contrast theme, where the browser paints with the user's few
// system colours): Chromium emulating them and Firefox ESR told to force the user's colours, on
// desktop and phone. Each slider is drawn, its fill following its value, and so is a card's
// progress line; the keyboard's ring shows on a slider. Two shots of the same place that must
// differ are compared byte for byte. WebKitGTK has no forced-colours mode: it is skipped.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Engine } = require('./engines');
const { record } = require('./harness');

const VIEWPORTS = [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
const DURATION = 600;

// The player bar and the first card at a position and volume, as the next refresh draws them.
async function drawAt(engine, page, { progress, volume }) {
  await engine.sim.setState({
    displays: ['TV'],
    videos: [record('a', { display: 'TV', paused: true, progress, duration: DURATION, volume, buffered: 0 })],
  });
  await page.waitFor((want) => seekbar.value === String(want.progress) && volumeBar.value === String(want.volume)
    && document.querySelector('.video-progress .primary').style.width === `${want.progress / 6}%`,
  { progress, volume }, `the page drawn at ${progress} s and volume ${volume}`);
  await page.nextFrames();
}

// The element's box with room around it for a thumb that stands out of its track and for a ring
// (an outline 2px wide, 2px off), within the sliders' side margins (0.75em), clear of the times.
async function around(page, selector, [across, down]) {
  const b = await page.box(selector);
  return { x: Math.max(0, b.x - across), y: Math.max(0, b.y - down), width: b.width + 2 * across, height: b.height + 2 * down };
}

for (const name of ['chromium', 'firefox']) {
  test(`${name} in forced colours: the sliders and a card's progress line are drawn and follow their values; a slider shows the keyboard's ring`, async () => {
    const engine = await Engine.start(name, { forcedColors: true });
    try {
      for (const [form, viewport] of VIEWPORTS) {
        await engine.sim.setState({ displays: ['TV'], videos: [record('a', { display: 'TV', paused: true, duration: DURATION })] });
        const page = await engine.open({ display: 'TV', viewport });
        assert.equal(await page.evaluate(() => matchMedia('(forced-colors: active)').matches), true, `${form}: forced colours are on`);

        const places = { seek: await around(page, '#seekbar', [6, 14]), volume: await around(page, '#volume-bar', [6, 14]) };
        await drawAt(engine, page, { progress: 0, volume: 0 });
        places.line = await around(page, '.video-progress', [0, 2]);
        const low = {};
        for (const [what, clip] of Object.entries(places)) low[what] = await page.shot(clip);
        await drawAt(engine, page, { progress: DURATION, volume: 100 });
        for (const [what, clip] of Object.entries(places)) {
          assert.notDeepEqual(await page.shot(clip), low[what], `${form}: the ${what} drawn alike at its start and its end`);
        }
        // At its start a slider is all track and thumb: still there to see.
        await drawAt(engine, page, { progress: 0, volume: 0 });
        await page.evaluate(() => { seekbar.style.visibility = 'hidden'; return true; });
        await page.nextFrames();
        assert.notDeepEqual(await page.shot(places.seek), low.seek, `${form}: the seek bar at its start is not drawn`);
        await page.evaluate(() => { seekbar.style.visibility = ''; return true; });

        // The keyboard's ring, from the header's first control on by Tab.
        await page.evaluate(() => { document.querySelector('header > span').focus(); return true; });
        for (let i = 0; i < 12 && !(await page.evaluate(() => document.activeElement === seekbar)); i++) await page.key('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'seekbar', `${form}: Tab reaches the seek bar`);
        await page.nextFrames();
        const ringed = await page.shot(places.seek);
        const ring = await page.evaluate(() => {
          const style = getComputedStyle(seekbar);
          return `${style.outlineStyle} ${style.outlineWidth}`;
        });
        assert.equal(ring, 'solid 2px', `${form}: the ring is an outline`);
        await page.evaluate(() => { seekbar.blur(); return true; });
        await page.nextFrames();
        assert.notDeepEqual(await page.shot(places.seek), ringed, `${form}: the focused seek bar shows no ring`);
        assert.deepEqual(await page.errors(), [], `${form}: script errors`);
        await page.close();
      }
    } finally {
      await engine.stop();
    }
  });
}

test('webkit in forced colours', { skip: 'WebKitGTK has no forced-colours mode' }, () => {});
