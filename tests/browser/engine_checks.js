// The page's functional checks that every browser engine runs: load and cards, a card click, the
// player bar's buttons, seek and volume drags by mouse and by finger, each dialog's ways in and
// out, the layout from 320 px up without the icon font and unchanged with it, and no script error.
// Each engine's test file (engine_*.test.js) calls engineChecks with the engine's name.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { engineForThisFile } = require('./file_fixture');
const { record } = require('./harness');

const PHONE = { width: 390, height: 844 };
const WIDTHS = [320, 390, 600, 1280];

// Opens the page in engine on display TV with one paused video on it and one elsewhere,
// and waits for both cards and the player bar. Before it waits, prepare(page) may set
// what the page reads at its next refresh (the stored audio sink, say).
async function openPlayer(engine, viewport, prepare) {
  await engine.sim.setState({
    displays: ['TV', 'Projector'],
    sinks: [{ name: 'hdmi', description: 'HDMI' }, { name: 'usb', description: 'USB Headset' }],
    videos: [
      record('a', { display: 'TV', paused: true, progress: 60, duration: 600, volume: 50 }),
      record('b', { title: 'B <i>side</i>' }),
    ],
  });
  const page = await engine.open({ display: 'TV', viewport });
  if (prepare) await prepare(page);
  await page.waitFor(() => document.querySelectorAll('#video-container > .video-item').length === 2
    && seekbar.max === '600' && !seekbar.disabled, undefined, 'the cards and the player bar');
  return page;
}

function engineChecks(name) {
  const engine = engineForThisFile(name);

  // The commands received since the log was last cleared (lists left out), as [path, body].
  async function commands(count) {
    const log = await engine.sim.waitForCommands(count);
    return log.map((entry) => [entry.path, entry.body]);
  }

  async function done(page) {
    assert.deepEqual(await page.errors(), [], 'script errors');
    await page.close();
  }

  test(`${name}: the page loads and shows the cards; clicks on them and on the player bar send their commands`, async () => {
    const page = await openPlayer(engine, { width: 1280, height: 800 });
    const cards = await page.evaluate(() => [...document.querySelectorAll('.video-item')].map((item) => [
      item.querySelector('.video-title').textContent,
      item.querySelector('.video-image').classList.contains('shown-on-display'),
    ]));
    assert.deepEqual(cards, [['Video a', true], ['B <i>side</i>', false]]);
    assert.equal(await page.evaluate(() => playPauseButtonIcon.textContent), 'play_circle');

    await page.click('#play-pause');
    await page.click('#replay');
    await page.click('#forward');
    // Off the display with the one on it, onto it with the other.
    await page.click('.video-item:nth-child(1) .video-image');
    await page.click('.video-item:nth-child(2) .video-image');
    assert.deepEqual(await commands(5), [
      ['/video/play/', { id: 'a' }],
      ['/video/seek/relative/', { id: 'a', second: -10 }],
      ['/video/seek/relative/', { id: 'a', second: 10 }],
      ['/video/hide/', { id: 'a' }],
      ['/video/show/', { id: 'b', display: 'TV' }],
    ]);
    await done(page);
  });

  // WebKit fires no click when the text node pressed has left the document by the release,
  // so a refresh that rewrote these texts would swallow a slow press on them.
  test(`${name}: a press on the play/pause icon or a card's title, held over a refresh, still clicks`, async () => {
    const page = await openPlayer(engine, { width: 1280, height: 800 });
    for (const [selector, command] of [
      ['#play-pause .material-symbols-outlined', ['/video/play/', { id: 'a' }]],
      ['.video-item:nth-child(1) .video-title', ['/video/hide/', { id: 'a' }]],
    ]) {
      await engine.sim.clearLog();
      // The middle of the text's first line where the element shows it (it may clip the text).
      const at = await page.evaluate((s) => {
        const element = document.querySelector(s);
        const range = document.createRange();
        range.selectNodeContents(element);
        const text = range.getClientRects()[0];
        const box = element.getBoundingClientRect();
        const left = Math.max(text.left, box.left);
        const top = Math.max(text.top, box.top);
        return { x: (left + Math.min(text.right, box.right)) / 2, y: (top + Math.min(text.bottom, box.bottom)) / 2 };
      }, selector);
      await page.mouse.down(at.x, at.y);
      await page.evaluate(() => updateUI().then(() => true));
      await page.mouse.up();
      assert.deepEqual(await commands(1), [command], selector);
    }
    await done(page);
  });

  // A drag by the given pointer across a slider, held over a refresh before it lets go.
  async function drag(page, pointer, selector, from, to) {
    const box = await page.box(selector);
    const y = box.y + box.height / 2;
    await pointer.down(box.x + box.width * from, y);
    await pointer.move(box.x + box.width * (from + to) / 2, y);
    await pointer.move(box.x + box.width * to, y);
    await page.nextFrames();
    const held = await page.evaluate((s) => document.querySelector(s).value, selector);
    // A refresh runs to its end while the slider is held: it must leave the thumb alone.
    await page.evaluate(() => updateUI().then(() => true));
    const during = await page.evaluate((s) => ({ value: document.querySelector(s).value, held: document.querySelector(s).mousedown }), selector);
    await pointer.up();
    // Let go, the slider takes values from code again.
    const released = await page.evaluate((s) => {
      const slider = document.querySelector(s);
      slider.setValue(25);
      return { value: slider.value, held: slider.mousedown };
    }, selector);
    assert.deepEqual(released, { value: '25', held: false }, `${selector} after the release`);
    return { held, during };
  }

  // Each pointer drags the other way, so that each drag ends on a value of its own: a drag
  // that lets go where the thumb stood before sends no change.
  const pointers = (page) => [['mouse', page.mouse, 0.3, 0.8], ['finger', page.touch, 0.8, 0.35]].filter(([, pointer]) => pointer);

  test(`${name}: a seek bar dragged and held keeps its thumb through a refresh, and letting go seeks there`, async () => {
    const page = await openPlayer(engine, PHONE);
    for (const [kind, pointer, from, to] of pointers(page)) {
      await engine.sim.clearLog();
      const { held, during } = await drag(page, pointer, '#seekbar', from, to);
      assert.ok(Math.abs(held - to * 600) < 60, `${kind}: the drag moves the thumb near ${to * 100}% of 600: ${held}`);
      assert.deepEqual(during, { value: held, held: true }, `${kind}: the thumb while held`);
      assert.deepEqual(await commands(1), [['/video/seek/', { id: 'a', second: Number(held) }]], kind);
    }
    await done(page);
  });

  test(`${name}: a volume bar dragged and held sends its value as it goes and keeps its thumb through a refresh`, async () => {
    const page = await openPlayer(engine, PHONE);
    for (const [kind, pointer, from, to] of pointers(page)) {
      await engine.sim.clearLog();
      const { held, during } = await drag(page, pointer, '#volume-bar', from, to);
      assert.ok(Math.abs(held - to * 100) < 15, `${kind}: the drag moves the thumb near ${to * 100}%: ${held}`);
      assert.deepEqual(during, { value: held, held: true }, `${kind}: the thumb while held`);
      // Every step sent its value, the last one where the thumb was held.
      const volumes = (await engine.sim.log()).filter((e) => e.path === '/video/volume/').map((e) => e.body.volume);
      assert.ok(volumes.length >= 1 && volumes.at(-1) === Number(held), `${kind}: ${JSON.stringify(volumes)}`);
    }
    await done(page);
  });

  const waitClosed = (page, id) => page.waitFor((dialog) => !document.getElementById(dialog).open, id, `${id} closed`);
  const waitOpen = (page, id) => page.waitFor((dialog) => document.getElementById(dialog).matches(':modal'), id, `${id} open and modal`);
  const headerIcon = (text) => `header span:nth-child(${['tv_displays', 'speaker_group', 'open_in_new'].indexOf(text) + 1})`;
  const openFromHeader = async (page, icon, dialog) => {
    await page.click(headerIcon(icon));
    await waitOpen(page, dialog);
  };

  test(`${name}: the select dialogs open modally from the header bar and close by a choice, the close span or Escape`, async () => {
    const page = await openPlayer(engine, PHONE);
    // Display: a choice stores it and closes; Escape closes and stores nothing.
    await openFromHeader(page, 'tv_displays', 'display-select-dialog');
    await page.click('#display-select-dialog-form label:nth-of-type(2)');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await page.evaluate(() => localStorage.getItem('display')), 'Projector');
    await openFromHeader(page, 'tv_displays', 'display-select-dialog');
    await page.key('Escape');
    await waitClosed(page, 'display-select-dialog');
    await openFromHeader(page, 'tv_displays', 'display-select-dialog');
    await page.click('#display-select-dialog .close');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await page.evaluate(() => localStorage.getItem('display')), 'Projector');

    // Audio sink: a choice stores and sends it; the close span sends the selection again.
    await engine.sim.clearLog();
    await openFromHeader(page, 'speaker_group', 'audio-sink-select-dialog');
    await page.click('#audio-sink-select-dialog-form label:nth-of-type(2)');
    await waitClosed(page, 'audio-sink-select-dialog');
    await openFromHeader(page, 'speaker_group', 'audio-sink-select-dialog');
    await page.click('#audio-sink-select-dialog .close');
    await waitClosed(page, 'audio-sink-select-dialog');
    await openFromHeader(page, 'speaker_group', 'audio-sink-select-dialog');
    await page.key('Escape');
    await waitClosed(page, 'audio-sink-select-dialog');
    assert.deepEqual(await commands(2), [
      ['/audio/change/', { sink: 'USB Headset' }],
      ['/audio/change/', { sink: 'USB Headset' }],
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem('audio-sink')), 'USB Headset');
    await done(page);
  });

  test(`${name}: the new-video and close-video dialogs send what their buttons say, and close every way out`, async () => {
    const page = await openPlayer(engine, PHONE);
    // The URL field: text of at least 16px, so that a phone does not zoom into it.
    assert.ok(parseFloat(await page.evaluate(() => getComputedStyle(document.getElementById('open-new-video-dialog-link')).fontSize)) >= 16);
    for (const button of ['Open video', 'Open video in background']) {
      await openFromHeader(page, 'open_in_new', 'open-new-video-dialog');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'open-new-video-dialog-link');
      await page.evaluate(() => { document.getElementById('open-new-video-dialog-link').value = 'https://example.invalid/v'; });
      const index = button === 'Open video' ? 3 : 2;
      await page.click(`#open-new-video-dialog-form > :nth-child(${index})`);
      await waitClosed(page, 'open-new-video-dialog');
    }
    for (const way of ['close span', 'Escape']) {
      await openFromHeader(page, 'open_in_new', 'open-new-video-dialog');
      if (way === 'Escape') await page.key('Escape');
      else await page.click('#open-new-video-dialog .close');
      await waitClosed(page, 'open-new-video-dialog');
    }

    // Close-video: Cancel, the close span and Escape send nothing; Close closes the video.
    for (const way of ['Cancel', 'close span', 'Escape', 'Close']) {
      await page.click('.video-item:nth-child(2) .video-close');
      await waitOpen(page, 'close-video-dialog');
      assert.equal(await page.evaluate(() => document.getElementById('close-video-dialog-title').textContent), 'B <i>side</i>');
      if (way === 'Escape') await page.key('Escape');
      else if (way === 'close span') await page.click('#close-video-dialog .close');
      else await page.click(`#close-video-dialog-form > button:nth-of-type(${way === 'Close' ? 1 : 2})`);
      await waitClosed(page, 'close-video-dialog');
    }
    assert.deepEqual(await commands(3), [
      ['/video/open/', { link: 'https://example.invalid/v', display: 'TV' }],
      ['/video/open/hide/', { link: 'https://example.invalid/v' }],
      ['/video/close/', { id: 'b' }],
    ]);
    await done(page);
  });

  // The boxes of the header's and the player bar's controls and of the cards, in the viewport.
  const controlBoxes = (page) => page.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, right: r.right, bottom: r.bottom };
    };
    const controls = [...document.querySelectorAll('header > span, footer > *')];
    return {
      viewport: { width: document.documentElement.clientWidth, height: window.innerHeight, scrollWidth: document.documentElement.scrollWidth },
      header: box(document.querySelector('header')),
      footer: box(document.querySelector('footer')),
      controls: controls.map((e) => {
        const b = box(e);
        const hit = document.elementFromPoint((b.x + b.right) / 2, (b.y + b.bottom) / 2);
        return { name: e.id || e.textContent, ...b, hit: e === hit || e.contains(hit) };
      }),
      icons: [...document.querySelectorAll('.material-symbols-outlined')].map(box),
      cards: [...document.querySelectorAll('.video-item')].map(box),
    };
  });

  // The numbers of a nested value by their paths, and the rest as they are.
  const leaves = (value, at = '') => (value !== null && typeof value === 'object'
    ? Object.entries(value).flatMap(([key, v]) => leaves(v, `${at}/${key}`))
    : [[at, value]]);
  // Equal but for lengths apart by less than a tenth of a pixel.
  function assertClose(actual, expected, message) {
    const want = new Map(leaves(expected));
    const got = leaves(actual);
    assert.deepEqual(got.map(([at]) => at), [...want.keys()], message);
    const apart = got.filter(([at, v]) => (typeof v === 'number' ? Math.abs(v - want.get(at)) >= 0.1 : v !== want.get(at)));
    assert.deepEqual(apart.map(([at, v]) => [at, v, want.get(at)]), [], message);
  }

  test(`${name}: without the icon font every control stays on screen, in its bar and usable from 320 px up`, async () => {
    const page = await openPlayer(engine, { width: WIDTHS[0], height: 700 });
    assert.equal(await page.evaluate(() => document.querySelector('header span').textContent), 'tv_displays');
    for (const width of WIDTHS) {
      await page.resize(width, 700);
      const { viewport, header, footer, controls } = await controlBoxes(page);
      assert.ok(viewport.scrollWidth <= viewport.width, `${width} px: the page is ${viewport.scrollWidth} px wide`);
      for (const c of controls) {
        const bar = c.name === 'tv_displays' || c.name === 'speaker_group' || c.name === 'open_in_new' ? header : footer;
        const inside = c.x >= bar.x - 0.5 && c.right <= bar.right + 0.5 && c.y >= bar.y - 0.5 && c.bottom <= bar.bottom + 0.5
          && c.x >= 0 && c.right <= viewport.width + 0.5;
        assert.ok(inside, `${width} px: ${c.name} at ${JSON.stringify(c)} is outside its bar ${JSON.stringify(bar)}`);
        assert.ok(c.hit, `${width} px: a tap on the middle of ${c.name} reaches something else`);
      }
    }
    await done(page);
  });

  test(`${name}: with the icon font the icons and the layout are those the limits for its absence leave alone`, async () => {
    const page = await openPlayer(engine, { width: WIDTHS[0], height: 700 });
    // The font's stylesheet, from a local copy, takes the place of the one out of reach.
    await page.evaluate((href) => { document.querySelector('link[href*="Material+Symbols"]').href = href; }, engine.outside.fontCSS);
    // Drawn by the font, a header icon is one em (32px) wide, plus its padding.
    await page.waitFor(() => [...document.fonts].some((face) => face.family.includes('Material Symbols') && face.status === 'loaded')
      && document.querySelector('header span').getBoundingClientRect().width === 48, undefined, 'the icon font drawing the icons');
    for (const width of WIDTHS) {
      await page.resize(width, 700);
      const limited = await controlBoxes(page);
      // The same page with the limits for the font's absence lifted.
      await page.evaluate(() => {
        const style = document.createElement('style');
        style.id = 'unlimited';
        style.textContent = 'header .material-symbols-outlined, footer .material-symbols-outlined, footer button '
          + '{ max-width: none !important; overflow: visible !important; }';
        document.head.append(style);
      });
      const unlimited = await controlBoxes(page);
      await page.evaluate(() => document.getElementById('unlimited').remove());
      // Equal but for the rounding of layout units (1/64 px), which clipping may move.
      assertClose(limited, unlimited, `${width} px`);
    }
    await done(page);
  });

  // The last check, over everything the checks before it did.
  test(`${name}: the browser tried to reach no host beyond the machine but the icon font's service`, () => {
    const page = fs.readFileSync(path.join(__dirname, '../../static/index.html'), 'utf8');
    const fontHost = `${new URL(page.match(/href="(https:[^"]*Material\+Symbols[^"]*)"/)[1]).hostname}:443`;
    const asked = engine.outside.asked;
    assert.ok(asked.includes(fontHost), `the page asked for its font at ${fontHost}: ${JSON.stringify(asked)}`);
    assert.deepEqual(asked.filter((host) => host !== fontHost), []);
  });
}

module.exports = { engineChecks, openPlayer };
