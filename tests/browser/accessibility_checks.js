// The page for a keyboard and a screen reader, in every engine: axe-core finds nothing at WCAG 2.1
// A/AA and best practice (desktop and phone, each dialog open); Tab reaches every control in order,
// each with its name and a focus ring; the keyboard sends every command a click sends and works
// each dialog; a dialog gives the focus back to its opener; a click or a tap shows no ring.
// Each engine's test file (accessibility_*.test.js) calls accessibilityChecks with the engine's name.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Key } = require('selenium-webdriver');
const { engineForThisFile } = require('./file_fixture');
const { openPlayer: openEnginePlayer } = require('./engine_checks');
const { delay } = require('./harness');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

// The controls in the order Tab reaches them, by name, with the page as openPlayer leaves it.
const TAB_ORDER = [
  ['Choose display', 'button'],
  ['Choose audio output', 'button'],
  ['Open a link', 'button'],
  ['Close Video a', 'button'],
  ['Video a', 'button'],
  ['Close B <i>side</i>', 'button'],
  ['B <i>side</i>', 'button'],
  ['Seek', 'slider'],
  ['Back 10 seconds', 'button'],
  ['Play', 'button'],
  ['Forward 10 seconds', 'button'],
  ['Volume', 'slider'],
];

// Keys by their KeyboardEvent names, for each driver.
function keyboard(page) {
  if (page.engine === 'webkit') {
    const names = { ' ': Key.SPACE, Tab: Key.TAB, Enter: Key.ENTER, Escape: Key.ESCAPE,
      ArrowUp: Key.ARROW_UP, ArrowDown: Key.ARROW_DOWN, ArrowLeft: Key.ARROW_LEFT, ArrowRight: Key.ARROW_RIGHT };
    const actions = () => page.driver.actions({ async: true });
    return {
      press: (key, { shift = false } = {}) => (shift
        ? actions().keyDown(Key.SHIFT).sendKeys(names[key]).keyUp(Key.SHIFT).perform()
        : actions().sendKeys(names[key]).perform()),
      type: (text) => actions().sendKeys(text).perform(),
    };
  }
  // playwright-core and puppeteer-core take modifiers alike; playwright-core names the space bar "Space".
  const keys = page.page.keyboard;
  return {
    press: async (key, { shift = false } = {}) => {
      if (shift) await keys.down('Shift');
      await keys.press(key === ' ' && page.engine === 'chromium' ? 'Space' : key);
      if (shift) await keys.up('Shift');
    },
    type: (text) => keys.type(text),
  };
}

// In the page (after axe is injected): the focused control's name and role as assistive
// technology gets them, whether its focus ring shows on the element that shows it (a radio's
// label, a card's title overlay's card), which other elements show a ring, and the ring's
// contrast: of its better colour against the ground it is drawn on (the ancestors' backgrounds
// over the page's), and of its two colours against each other.
function inspectFocus() {
  const parse = (text) => {
    const m = /rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/.exec(text);
    return m ? { rgb: [m[1], m[2], m[3]].map(Number), a: m[4] === undefined ? 1 : Number(m[4]) } : null;
  };
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const ground = (element) => {
    const layers = [];
    for (let e = element.parentElement; e; e = e.parentElement) {
      const colour = parse(getComputedStyle(e).backgroundColor);
      if (colour && colour.a > 0) layers.push(colour);
      if (colour && colour.a === 1) break;
    }
    let rgb = [17, 17, 17];
    for (const layer of layers.reverse()) rgb = rgb.map((c, i) => layer.rgb[i] * layer.a + c * (1 - layer.a));
    return rgb;
  };
  const ringed = (e) => getComputedStyle(e).outlineStyle !== 'none' && parseFloat(getComputedStyle(e).outlineWidth) >= 2;
  const label = (e) => (e.matches('.video-item') ? `card ${e.querySelector('.video-title').textContent}` : axe.commons.text.accessibleText(e) || e.localName);

  const inspect = () => {
    const active = document.activeElement;
    const indicator = active.matches('input[type="radio"]') ? active.nextElementSibling
      : active.matches('.video-bottom') && CSS.supports('selector(:has(*))') ? active.closest('.video-item') : active;
    const style = getComputedStyle(indicator);
    const result = {
      name: active === document.body ? null : axe.commons.text.accessibleText(active),
      role: active === document.body ? null : axe.commons.aria.getRole(active),
      ring: active !== document.body && ringed(indicator),
      outline: `${style.outlineStyle} ${style.outlineWidth}`,
      visible: active.matches(':focus-visible'),
      others: [...document.querySelectorAll('body *')].filter((e) => e !== indicator && ringed(e)).map(label),
    };
    if (result.ring) {
      const outline = parse(style.outlineColor).rgb;
      const shadow = parse(style.boxShadow)?.rgb;
      const under = ground(indicator);
      result.groundContrast = Math.max(contrast(outline, under), shadow ? contrast(shadow, under) : 0);
      result.ringContrast = shadow ? contrast(outline, shadow) : 1;
    }
    return result;
  };

  // axe's functions work on its own copy of the tree, made afresh for each look.
  axe.setup(document);
  try {
    return inspect();
  } finally {
    axe.teardown();
  }
}

// In the page: each dialog counts its closings (the open attribute taken away) and its close
// events, which come a task later, after the page's own listener.
function watchClosings() {
  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.closings = 0;
    dialog.closeEvents = 0;
    new MutationObserver(() => {
      if (!dialog.open) dialog.closings += 1;
    }).observe(dialog, { attributes: true, attributeFilter: ['open'] });
    dialog.addEventListener('close', () => { dialog.closeEvents += 1; });
  }
  return true;
}

function accessibilityChecks(name) {
  const engine = engineForThisFile(name);

  // The page as engine_checks.js opens it; with the icon font drawn from its local copy
  // when font is set.
  async function openPlayer({ viewport = DESKTOP, font = false, audioSink } = {}) {
    const page = await openEnginePlayer(engine, viewport, audioSink === undefined ? undefined
      : (opened) => opened.evaluate((sink) => { localStorage.setItem('audio-sink', sink); return true; }, audioSink));
    if (font) {
      await page.evaluate((href) => { document.querySelector('link[href*="Material+Symbols"]').href = href; }, engine.outside.fontCSS);
      await page.waitFor(() => [...document.fonts].some((face) => face.family.includes('Material Symbols') && face.status === 'loaded')
        && document.querySelector('header span').getBoundingClientRect().width === 48, undefined, 'the icon font drawing the icons');
    }
    await page.evaluate((source) => {
      (0, eval)(source);
      return typeof axe;
    }, AXE);
    page.keys = keyboard(page);
    await page.evaluate(watchClosings);
    await engine.sim.clearLog();
    return page;
  }

  const focus = (page) => page.evaluate(inspectFocus);
  const commands = async (count) => (await engine.sim.waitForCommands(count)).map((e) => [e.path, e.body]);
  const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
  const waitOpen = (page, id) => page.waitFor((d) => document.getElementById(d).matches(':modal'), id, `${id} open and modal`);
  // Closed, and the focus back where the dialog leaves it: at the close event, a task after the
  // closing, the page takes the focus off the opener for a moment, so that a screen reader tells
  // its return. The counts of closings and of close events (watchClosings) tell when it has.
  const waitClosed = (page, id) => page.waitFor((d) => {
    const dialog = document.getElementById(d);
    return !dialog.open && dialog.closings === dialog.closeEvents && focusReturning === null;
  }, id, `${id} closed and the focus back`);

  async function done(page) {
    assert.deepEqual(await page.errors(), [], 'script errors');
    await page.close();
  }

  // Tabs forwards until the named control has the focus; at most once round the page.
  async function tabTo(page, control, { shift = false } = {}) {
    for (let i = 0; i <= TAB_ORDER.length + 2; i++) {
      const now = await focus(page);
      if (now.name === control) return now;
      await page.keys.press('Tab', { shift });
    }
    assert.fail(`${name}: Tab never reached ${control}`);
  }

  // The focus as it should be on a control reached by the keyboard: its name, a ring of
  // enough contrast on it and none elsewhere.
  function assertRinged(now, control, message = control) {
    assert.equal(now.name, control, message);
    assert.equal(now.ring, true, `${message}: no focus ring (outline ${now.outline}, :focus-visible ${now.visible})`);
    assert.deepEqual(now.others, [], `${message}: a ring elsewhere`);
    assert.ok(now.groundContrast >= 3, `${message}: ring contrast ${now.groundContrast} against its ground`);
    // Two colours 9:1 apart: against any ground one of them stands out at least 3:1.
    assert.ok(now.ringContrast >= 9, `${message}: ring colours only ${now.ringContrast}:1 apart`);
  }

  async function axeViolations(page) {
    return page.evaluate((tags) => axe.run(document, { runOnly: { type: 'tag', values: tags } })
      .then((result) => result.violations.map((v) => ({ rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))), AXE_TAGS);
  }

  // Each dialog opened as its control opens it, with the page's own functions.
  const DIALOGS = [
    ['no dialog', () => true],
    ['display-select-dialog', () => onShowSelectDisplayDialogClicked().then(() => true)],
    ['audio-sink-select-dialog', () => onShowSelectAudioSinkDialogClicked().then(() => true)],
    ['open-new-video-dialog', () => { onShowOpenNewVideoDialogClicked(); return true; }],
    ['close-video-dialog', () => { askForCloseVideoConfirmation('b', 'B <i>side</i>'); return true; }],
  ];

  // Without the icon font each icon shows its name ("replay_10"), and axe then asks that a
  // control's name contain the text it shows (label-content-name-mismatch): no name a person
  // would say does. That rule is left out there; with the font the icons are glyphs and every rule runs.
  for (const font of [true, false]) {
    test(`${name}: axe-core finds no violation on desktop and phone, with each dialog open (${font ? 'with' : 'without'} the icon font)`, async () => {
      for (const viewport of [DESKTOP, PHONE]) {
        const page = await openPlayer({ viewport, font, audioSink: 'HDMI' });
        for (const [dialog, open] of DIALOGS) {
          await page.evaluate(open);
          if (dialog !== 'no dialog') await waitOpen(page, dialog);
          let violations = await axeViolations(page);
          if (!font) violations = violations.filter((v) => v.rule !== 'label-content-name-mismatch');
          assert.deepEqual(violations, [], `${viewport.width} px, ${dialog}`);
          await page.key('Escape');
          if (dialog !== 'no dialog') await waitClosed(page, dialog);
        }
        await done(page);
      }
    });
  }

  // WebKitGTK's window loses the keyboard's focus when WebKitWebDriver makes it narrower than it
  // was made (under Xvfb no window manager gives it back), and an unfocused page shows no focus:
  // there the keyboard checks run at the window's own size only.
  const keyboardViewports = name === 'webkit' ? [DESKTOP] : [DESKTOP, PHONE];

  test(`${name}: Tab reaches every control in order, named and ringed, and Shift+Tab goes back`, async () => {
    for (const viewport of keyboardViewports) {
      const page = await openPlayer({ viewport });
      const reached = [];
      for (const [control, role] of TAB_ORDER) {
        await page.keys.press('Tab');
        const now = await focus(page);
        assertRinged(now, control);
        reached.push([now.name, now.role]);
        assert.equal(now.role, role, control);
      }
      assert.deepEqual(reached, TAB_ORDER);
      for (const [control] of TAB_ORDER.slice(0, -1).reverse()) {
        await page.keys.press('Tab', { shift: true });
        assertRinged(await focus(page), control, `${control}, by Shift+Tab`);
      }
      // The sliders say their values as a person would; a card is pressed while its video is on the display.
      assert.deepEqual(await page.evaluate(() => [seekbar.getAttribute('aria-valuetext'), volumeBar.getAttribute('aria-valuetext')]),
        ['1:00 of 10:00', '50 %']);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.video-bottom')].map((b) => b.getAttribute('aria-pressed'))),
        ['true', 'false']);
      await done(page);
    }
  });

  // The player bar's buttons and the cards, worked by keyboard and then by clicks from the same
  // start, send the same commands; the sliders move by their arrow keys.
  test(`${name}: the keyboard sends each command a click sends, and the play button's name follows the state`, async () => {
    const byKeyboard = async () => {
      const page = await openPlayer();
      await tabTo(page, 'Play');
      await page.keys.press('Enter');
      await page.waitFor(() => playPauseButton.getAttribute('aria-label') === 'Pause', undefined, 'the button named Pause');
      assert.equal((await focus(page)).name, 'Pause', 'the focused button is named by what it now does');
      await tabTo(page, 'Back 10 seconds', { shift: true });
      await page.keys.press(' ');
      await tabTo(page, 'Forward 10 seconds');
      await page.keys.press('Enter');
      await commands(3);
      await tabTo(page, 'Video a', { shift: true });
      await page.keys.press('Enter');
      await tabTo(page, 'B <i>side</i>');
      await page.keys.press(' ');
      const log = await commands(5);
      await done(page);
      return log;
    };
    const byClicks = async () => {
      const page = await openPlayer();
      await page.click('#play-pause');
      await page.waitFor(() => playPauseButton.getAttribute('aria-label') === 'Pause', undefined, 'the button named Pause');
      await page.click('#replay');
      await page.click('#forward');
      await commands(3);
      await page.click('.video-item:nth-child(1) .video-image');
      await page.click('.video-item:nth-child(2) .video-image');
      const log = await commands(5);
      await done(page);
      return log;
    };
    const expected = [
      ['/video/play/', { id: 'a' }],
      ['/video/seek/relative/', { id: 'a', second: -10 }],
      ['/video/seek/relative/', { id: 'a', second: 10 }],
      ['/video/hide/', { id: 'a' }],
      ['/video/show/', { id: 'b', display: 'TV' }],
    ];
    assert.deepEqual(await byKeyboard(), expected, 'by keyboard');
    assert.deepEqual(await byClicks(), expected, 'by clicks');

    const page = await openPlayer();
    await tabTo(page, 'Seek');
    await page.keys.press('ArrowRight');
    assert.deepEqual(await commands(1), [['/video/seek/', { id: 'a', second: 61 }]]);
    assert.equal(await page.evaluate(() => seekbar.getAttribute('aria-valuetext')), '1:01 of 10:00');
    await tabTo(page, 'Volume');
    await page.keys.press('ArrowLeft');
    assert.deepEqual((await commands(2))[1], ['/video/volume/', { volume: 45 }]);
    assert.equal(await page.evaluate(() => volumeBar.getAttribute('aria-valuetext')), '45 %');
    await done(page);
  });

  test(`${name}: the select dialogs by keyboard: arrows move the choice, Enter or Space takes it, Escape leaves it; focus goes back`, async () => {
    const page = await openPlayer({ viewport: keyboardViewports.at(-1) });
    // The display dialog opens on the stored display; two arrows down and back keep it open.
    await tabTo(page, 'Choose display');
    await page.keys.press('Enter');
    await waitOpen(page, 'display-select-dialog');
    assertRinged(await focus(page), 'TV', 'the display dialog on opening');
    await page.keys.press('ArrowDown');
    assertRinged(await focus(page), 'Projector', 'after ArrowDown');
    await delay(300);
    assert.equal(await page.evaluate(() => displaySelectDialog.open), true, 'an arrow key leaves the dialog open');
    assert.equal(await stored(page, 'display'), 'TV', 'an arrow key stores nothing');
    await page.keys.press('Enter');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await stored(page, 'display'), 'Projector');
    assertRinged(await focus(page), 'Choose display', 'back on the opener after Enter');

    // Space opens and takes; Escape closes, storing nothing.
    await page.keys.press(' ');
    await waitOpen(page, 'display-select-dialog');
    await page.keys.press('ArrowUp');
    await page.keys.press(' ');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await stored(page, 'display'), 'TV');
    assertRinged(await focus(page), 'Choose display', 'back on the opener after Space');
    await page.keys.press('Enter');
    await waitOpen(page, 'display-select-dialog');
    await page.keys.press('ArrowDown');
    await page.keys.press('Escape');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await stored(page, 'display'), 'TV');
    assertRinged(await focus(page), 'Choose display', 'back on the opener after Escape');
    // The close icon takes what is checked, as a click on it does.
    await page.keys.press('Enter');
    await waitOpen(page, 'display-select-dialog');
    await page.keys.press('ArrowDown');
    await page.keys.press('Tab', { shift: true });
    assertRinged(await focus(page), 'Close dialog', 'the close icon');
    await page.keys.press('Enter');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await stored(page, 'display'), 'Projector');
    assertRinged(await focus(page), 'Choose display', 'back on the opener after the close icon');

    // Audio: nothing stored, so the first option has the focus; the change is sent on Enter only.
    await tabTo(page, 'Choose audio output');
    await page.keys.press(' ');
    await waitOpen(page, 'audio-sink-select-dialog');
    assertRinged(await focus(page), 'HDMI', 'the audio dialog on opening');
    await page.keys.press('ArrowDown');
    await delay(300);
    assert.deepEqual(await engine.sim.log(), [], 'an arrow key sends nothing');
    await page.keys.press('Enter');
    await waitClosed(page, 'audio-sink-select-dialog');
    assert.deepEqual(await commands(1), [['/audio/change/', { sink: 'USB Headset' }]]);
    assert.equal(await stored(page, 'audio-sink'), 'USB Headset');
    assertRinged(await focus(page), 'Choose audio output', 'back on the opener');
    await done(page);
  });

  test(`${name}: by keyboard a link opens and a video closes; the focus goes back to the opener, then to a card beside a closed one`, async () => {
    const page = await openPlayer();
    await tabTo(page, 'Open a link');
    await page.keys.press('Enter');
    await waitOpen(page, 'open-new-video-dialog');
    assertRinged(await focus(page), 'URL', 'the URL field on opening');
    await page.keys.type('https://example.invalid/v');
    await page.keys.press('Tab');
    assertRinged(await focus(page), 'Open video in background');
    await page.keys.press('Tab');
    assertRinged(await focus(page), 'Open video');
    await page.keys.press('Enter');
    await waitClosed(page, 'open-new-video-dialog');
    assert.deepEqual(await commands(1), [['/video/open/', { link: 'https://example.invalid/v', display: 'TV' }]]);
    assertRinged(await focus(page), 'Open a link', 'back on the opener');

    // The close-video dialog: Cancel and Escape send nothing, Close closes the video.
    await engine.sim.clearLog();
    for (const way of ['Cancel', 'Escape', 'Close']) {
      await tabTo(page, 'Close B <i>side</i>');
      await page.keys.press(way === 'Escape' ? ' ' : 'Enter');
      await waitOpen(page, 'close-video-dialog');
      assertRinged(await focus(page), 'Close', `${way}: the dialog's Close button on opening`);
      if (way === 'Cancel') await page.keys.press('Tab');
      await page.keys.press(way === 'Escape' ? 'Escape' : 'Enter');
      await waitClosed(page, 'close-video-dialog');
      if (way !== 'Close') assertRinged(await focus(page), 'Close B <i>side</i>', `${way}: back on the opener`);
    }
    assert.deepEqual(await commands(1), [['/video/close/', { id: 'b' }]]);
    // Its card goes at the next refresh, and the focus moves to the card that takes its place.
    await page.waitFor(() => ![...document.querySelectorAll('.video-title')].some((t) => t.textContent === 'B <i>side</i>'),
      undefined, 'the closed video\'s card gone');
    const after = await focus(page);
    const second = await page.evaluate(() => document.querySelector('.video-item:nth-child(2) .video-title').textContent);
    assertRinged(after, second, 'the focus after the card went');
    await done(page);
  });

  // A click or a tap on each control shows no ring, neither where the focus lands (a dialog's
  // first control included) nor on the opener the focus goes back to.
  test(`${name}: a click or a tap shows no focus ring, and a dialog closed by one gives the focus back to its opener`, async () => {
    const page = await openPlayer();
    const pointers = [['click', page.mouse], ['tap', page.touch]].filter(([, pointer]) => pointer);
    const noRing = async (what) => {
      const now = await focus(page);
      assert.deepEqual([now.ring, now.others], [false, []], `${what}: focus on ${now.name}`);
      return now;
    };
    for (const [kind, pointer] of pointers) {
      const press = async (selector) => {
        const b = await page.box(selector);
        await pointer.down(b.x + b.width / 2, b.y + b.height / 2);
        await pointer.up();
        await page.nextFrames();
      };
      for (const selector of ['#replay', '#forward', '#seekbar', '#volume-bar']) {
        await press(selector);
        await noRing(`${kind} on ${selector}`);
      }
      const ways = [
        ['header > span:nth-child(1)', 'display-select-dialog', '#display-select-dialog .close'],
        ['header > span:nth-child(2)', 'audio-sink-select-dialog', '#audio-sink-select-dialog .close'],
        ['header > span:nth-child(3)', 'open-new-video-dialog', '#open-new-video-dialog .close'],
        ['.video-item:nth-child(2) .video-close', 'close-video-dialog', '#close-video-dialog-form > button:nth-of-type(2)'],
      ];
      for (const [opener, dialog, closer] of ways) {
        await press(opener);
        await waitOpen(page, dialog);
        await noRing(`${kind} on ${opener}: ${dialog} open`);
        await press(closer);
        await waitClosed(page, dialog);
        const back = await noRing(`${kind} on ${closer}`);
        // Where a click focuses what it hits (not WebKit's way for every element), the focus goes back there.
        const openerFocusable = await page.evaluate((s) => document.activeElement === document.querySelector(s) || document.activeElement === document.body, opener);
        assert.ok(openerFocusable, `${kind}: after ${dialog} the focus is on ${back.name}, not on its opener or nowhere`);
      }
    }
    await done(page);
  });
}

module.exports = { accessibilityChecks };
