// The page utilities and the range sliders: insertChildAtIndex, clearChildren, pad, the fill and setValue.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { record } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();

// A page whose timers stand still after the first refresh, so nothing but the test sets
// the sliders. With videos the player bar is enabled, without it is disabled.
async function quietPage(videos = []) {
  await harness.sim.setState({ videos });
  const page = await harness.open({ clock: true });
  await page.waitForFunction((enabled) => document.getElementById('seekbar').disabled === !enabled
    && (!enabled || document.getElementById('current-timestamp').textContent !== ''), videos.length > 0);
  return page;
}

// The percentage where the fill's two stops meet, read from the slider's inline background.
function fillOf(background) {
  const match = /^linear-gradient\(90deg, rgb\(200, 55, 55\) (\S+)%, rgb\(51, 51, 51\) (\S+)%\)$/.exec(background);
  if (!match || match[1] !== match[2]) return `unexpected fill: ${background}`;
  return Number(match[1]);
}

test('insertChildAtIndex counts element children only and takes the index as a number or its text', async () => {
  const page = await quietPage();
  const cases = [
    { index: 0, want: 'new a b c' },
    { index: 'absent', want: 'new a b c' },
    { index: null, want: 'new a b c' },
    { index: 1, want: 'a new b c' },
    { index: 2, want: 'a b new c' },
    { index: '2', want: 'a b new c' },
    { index: 3, want: 'a b c new' },
    { index: 7, want: 'a b c new' },
  ];
  for (const c of cases) {
    const got = await page.evaluate((index) => {
      const parent = document.createElement('div');
      for (const name of ['a', 'b', 'c']) {
        parent.appendChild(document.createTextNode(' text '));
        const child = document.createElement('span');
        child.id = name;
        parent.appendChild(child);
      }
      const added = document.createElement('span');
      added.id = 'new';
      const result = index === 'absent' ? parent.insertChildAtIndex(added) : parent.insertChildAtIndex(added, index);
      return {
        order: [...parent.children].map((e) => e.id).join(' '),
        texts: [...parent.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).length,
        result: result === undefined ? 'nothing' : String(result),
      };
    }, c.index);
    assert.deepEqual(got, { order: c.want, texts: 3, result: 'nothing' }, `index ${JSON.stringify(c.index)}`);
  }
  await page.context().close();
});

test('clearChildren removes every child node, text included, and leaves an empty element alone', async () => {
  const page = await quietPage();
  const got = await page.evaluate(() => {
    const full = document.createElement('div');
    full.append('text', document.createElement('p'), document.createComment('note'), 'more', document.createElement('span'));
    full.clearChildren();
    const empty = document.createElement('div');
    empty.clearChildren();
    return [full.childNodes.length, empty.childNodes.length];
  });
  assert.deepEqual(got, [0, 0]);
  await page.context().close();
});

test('pad puts zeros in front up to the size (2 by default) and never shortens', async () => {
  const page = await quietPage();
  const cases = [
    { number: 5, size: 2, want: '05' },
    { number: 0, size: 'absent', want: '00' },
    { number: 7, size: 0, want: '07' },
    { number: 123, size: 2, want: '123' },
    { number: 7, size: 3, want: '007' },
    { number: 5.5, size: 2, want: '5.5' },
    { number: 59, size: 2, want: '59' },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ number, size }) => (size === 'absent' ? number.pad() : number.pad(size)), c);
    assert.equal(got, c.want, `(${c.number}).pad(${c.size})`);
  }
  // The extensions sit on elements and numbers only: arrays and objects keep their keys.
  const keys = await page.evaluate(() => {
    const seen = [];
    for (const key in ['x', 'y']) seen.push(key);
    for (const key in { a: 1 }) seen.push(key);
    return seen;
  });
  assert.deepEqual(keys, ['0', '1', 'a']);
  await page.context().close();
});

test('setValue stores the value as the slider rounds it to its step and range, and paints the fill from it', async () => {
  const page = await quietPage();
  const cases = [
    { slider: 'seekbar', max: 100, value: 50, wantValue: '50', wantFill: 50 },
    { slider: 'seekbar', max: 3, value: 1, wantValue: '1', wantFill: 33 },
    { slider: 'seekbar', max: 3, value: 2, wantValue: '2', wantFill: 67 },
    { slider: 'seekbar', max: 8, value: 1, wantValue: '1', wantFill: 13 }, // 12.5 rounds up
    { slider: 'seekbar', max: 100, value: 0, wantValue: '0', wantFill: 0 },
    { slider: 'seekbar', max: 600, value: 600, wantValue: '600', wantFill: 100 },
    { slider: 'seekbar', max: 100, value: 12.7, wantValue: '13', wantFill: 13 },
    { slider: 'seekbar', max: 100, value: 250, wantValue: '100', wantFill: 100 },
    { slider: 'seekbar', max: 100, value: -4, wantValue: '0', wantFill: 0 },
    { slider: 'volume-bar', max: 100, value: 42, wantValue: '40', wantFill: 40 },
    { slider: 'volume-bar', max: 100, value: 42.5, wantValue: '45', wantFill: 45 },
    { slider: 'volume-bar', max: 100, value: 101, wantValue: '100', wantFill: 100 },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ slider, max, value }) => {
      const element = document.getElementById(slider);
      element.max = max;
      const result = element.setValue(value);
      return { value: element.value, background: element.style.background, result: result === undefined ? 'nothing' : String(result) };
    }, c);
    const message = `${c.slider} max ${c.max} setValue(${c.value}): got ${JSON.stringify(got)}`;
    assert.equal(got.value, c.wantValue, message);
    assert.equal(fillOf(got.background), c.wantFill, message);
    assert.equal(got.result, 'nothing', message);
  }
  await page.context().close();
});

test('a slider whose maximum is 0 keeps the fill it last had', async () => {
  const page = await quietPage();
  const got = await page.evaluate(() => {
    const seekbar = document.getElementById('seekbar');
    seekbar.max = 100;
    seekbar.setValue(30);
    seekbar.max = 0;
    seekbar.setValue(0);
    return { value: seekbar.value, background: seekbar.style.background };
  });
  assert.equal(got.value, '0');
  assert.equal(fillOf(got.background), 30);
  await page.context().close();
});

test('both sliders are painted at load, and repainted at each input and change event', async () => {
  const page = await quietPage();
  const atLoad = await page.evaluate(() => ['seekbar', 'volume-bar'].map((id) => document.getElementById(id).style.background));
  assert.deepEqual(atLoad.map(fillOf), [0, 0]);
  // The events a drag sends; read at once, before any refresh can set the sliders.
  await harness.sim.setState({ videos: [record('v', { duration: 100 })] });
  await page.evaluate(() => updateUI());
  const painted = await page.evaluate(() => {
    const move = (slider, type, value) => {
      slider.value = value;
      slider.dispatchEvent(new Event(type));
      return slider.style.background;
    };
    return [move(seekbar, 'input', 25), move(seekbar, 'change', 40), move(volumeBar, 'input', 70), move(volumeBar, 'change', 85)];
  });
  assert.deepEqual(painted.map(fillOf), [25, 40, 70, 85]);
  await page.context().close();
});

test('between a mouse press on a slider and the release, setValue changes neither its value nor its fill', async () => {
  const page = await quietPage([record('v', { volume: 50 })]);
  const box = await page.locator('#volume-bar').boundingBox();
  await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
  await page.mouse.down();
  const held = await page.evaluate(() => {
    const before = { value: volumeBar.value, background: volumeBar.style.background };
    volumeBar.setValue(95);
    return { before, after: { value: volumeBar.value, background: volumeBar.style.background }, flag: volumeBar.mousedown };
  });
  assert.equal(held.flag, true);
  assert.deepEqual(held.after, held.before, 'setValue while the button is held');
  await page.mouse.up();
  const released = await page.evaluate(() => {
    volumeBar.setValue(95);
    return { value: volumeBar.value, background: volumeBar.style.background, flag: volumeBar.mousedown };
  });
  assert.equal(released.flag, false);
  assert.equal(released.value, '95');
  assert.equal(fillOf(released.background), 95);
  await page.context().close();
});

test('a mouse let go far from the slider it pressed ends the hold', async () => {
  const page = await quietPage([record('v', { volume: 50 })]);
  const box = await page.locator('#volume-bar').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(10, 100);
  assert.equal(await page.evaluate(() => volumeBar.mousedown), true);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => volumeBar.mousedown), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
