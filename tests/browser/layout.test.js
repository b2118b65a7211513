// The control page's document and look: head order, element tree, geometry, breakpoint and stacking.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { record, waitForCards, waitForImages } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();

// An element as tag, attributes, own text (for leaves) and children, for comparing trees.
function describeElement(element) {
  const node = { tag: element.localName };
  const attributes = Object.fromEntries([...element.attributes].map((a) => [a.name, a.value]));
  if (Object.keys(attributes).length > 0) node.attrs = attributes;
  const children = element.localName === 'template' ? [...element.content.children] : [...element.children];
  if (children.length > 0) {
    node.children = children.map(describeElement);
  } else if (element.textContent.trim() !== '') {
    node.text = element.textContent.trim();
  }
  return node;
}

const icon = (text, attrs = {}) => ({ tag: 'span', attrs: { class: 'material-symbols-outlined', ...attrs }, text });
// The ligature text, hidden from assistive technology: the control around it has a name of its own.
const ligature = (text) => ({ tag: 'span', attrs: { 'aria-hidden': 'true' }, text });
// An icon span that acts as a button, named for what it does.
const iconButton = (text, name, attrs) => ({
  tag: 'span',
  attrs: { role: 'button', tabindex: '0', 'aria-label': name, ...attrs },
  children: [ligature(text)],
});

// A dialog's content is a group named by its title (a radio group where it holds options),
// which a screen reader says as the focus enters it.
function dialog(id, title, closeHandler, formChildren, bodyRole = 'group') {
  const form = { tag: 'form', attrs: { id: `${id}-form` } };
  const body = { class: 'body', role: bodyRole, 'aria-labelledby': `${id}-heading` };
  if (formChildren.length > 0) form.children = formChildren;
  return {
    tag: 'dialog',
    attrs: { id, 'aria-labelledby': `${id}-heading` },
    children: [
      {
        tag: 'div',
        attrs: { class: 'header' },
        children: [
          { tag: 'h1', attrs: { id: `${id}-heading` }, text: title },
          iconButton('close', 'Close dialog', { class: 'close material-symbols-outlined', onclick: `${closeHandler}()` }),
        ],
      },
      { tag: 'div', attrs: body, children: [form] },
    ],
  };
}

const button = (text, handler, attrs = {}) => ({ tag: 'button', attrs: { type: 'button', onclick: `${handler}()`, ...attrs }, text });

const EXPECTED_BODY = [
  {
    tag: 'template',
    attrs: { id: 'video-template' },
    children: [{
      tag: 'div',
      attrs: { class: 'video-item' },
      children: [
        { tag: 'img', attrs: { class: 'video-image', src: '', alt: '' } },
        // Named "Close" and the title by the card.
        { tag: 'span', attrs: { class: 'video-close material-symbols-outlined', role: 'button', tabindex: '0' }, children: [ligature('close')] },
        {
          tag: 'div',
          attrs: { class: 'video-bottom', role: 'button', tabindex: '0', 'aria-pressed': 'false' },
          children: [
            { tag: 'p', attrs: { class: 'video-title' } },
            {
              tag: 'div',
              attrs: { class: 'video-progress' },
              children: [{ tag: 'div', attrs: { class: 'primary' } }, { tag: 'div', attrs: { class: 'secondary' } }],
            },
          ],
        },
      ],
    }],
  },
  dialog('display-select-dialog', 'Select Active Display', 'onCloseSelectDisplayDialogClicked', [], 'radiogroup'),
  dialog('audio-sink-select-dialog', 'Select Active Audio Sink', 'onCloseSelectAudioSinkDialogClicked', [], 'radiogroup'),
  dialog('open-new-video-dialog', 'Open New Video', 'onCloseOpenNewVideoDialogClicked', [
    { tag: 'input', attrs: { type: 'url', name: 'link', id: 'open-new-video-dialog-link', placeholder: 'URL', autofocus: '' } },
    button('Open video in background', 'onOpenVideoInBackgroundButtonClicked'),
    button('Open video', 'onOpenVideoButtonClicked'),
  ]),
  dialog('close-video-dialog', 'Close Video', 'onCloseCloseVideoDialogClicked', [
    { tag: 'p', text: 'Do you want to close the following video?' },
    { tag: 'p', attrs: { id: 'close-video-dialog-title' } },
    button('Close', 'onCloseVideoButtonClicked', { autofocus: '' }),
    button('Cancel', 'onCancelCloseVideoButtonClicked'),
  ]),
  {
    tag: 'header',
    children: [
      iconButton('tv_displays', 'Choose display', { class: 'material-symbols-outlined', onclick: 'onShowSelectDisplayDialogClicked()' }),
      iconButton('speaker_group', 'Choose audio output', { class: 'material-symbols-outlined', onclick: 'onShowSelectAudioSinkDialogClicked()' }),
      iconButton('open_in_new', 'Open a link', { class: 'material-symbols-outlined', onclick: 'onShowOpenNewVideoDialogClicked()' }),
      // The page's level-one heading, for assistive technology only.
      { tag: 'h1', attrs: { class: 'visually-hidden' }, text: 'Quorrel' },
    ],
  },
  { tag: 'div', attrs: { id: 'video-container', role: 'main' } },
  {
    tag: 'footer',
    attrs: { 'aria-label': 'Player' },
    children: [
      { tag: 'p', attrs: { id: 'current-timestamp' } },
      { tag: 'input', attrs: { type: 'range', id: 'seekbar', min: '0', max: '100', value: '0', class: 'slider', role: 'slider', 'aria-label': 'Seek' } },
      { tag: 'p', attrs: { id: 'video-length' } },
      { tag: 'button', attrs: { type: 'button', id: 'replay', 'aria-label': 'Back 10 seconds' }, children: [icon('replay_10', { 'aria-hidden': 'true' })] },
      { tag: 'button', attrs: { type: 'button', id: 'play-pause', 'aria-label': 'Play' }, children: [icon('play_circle', { 'aria-hidden': 'true' })] },
      { tag: 'button', attrs: { type: 'button', id: 'forward', 'aria-label': 'Forward 10 seconds' }, children: [icon('forward_10', { 'aria-hidden': 'true' })] },
      {
        tag: 'input',
        attrs: { type: 'range', id: 'volume-bar', min: '0', max: '100', value: '0', step: '5', class: 'slider', role: 'slider', 'aria-label': 'Volume', 'aria-valuenow': '0', 'aria-valuetext': '0 %' },
      },
    ],
  },
];

test('the head holds, in order, the meta data, the title, the four scripts, the icon font and the stylesheets', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const head = await page.evaluate(() => ({
    doctype: document.doctype && document.doctype.name,
    mode: document.compatMode,
    lang: document.documentElement.lang,
    children: [...document.head.children].map((element) => {
      const entry = { tag: element.localName, attrs: Object.fromEntries([...element.attributes].map((a) => [a.name, a.value])) };
      if (element.localName === 'title') entry.text = element.textContent;
      return entry;
    }),
  }));
  assert.equal(head.doctype, 'html');
  assert.equal(head.mode, 'CSS1Compat', 'the page must render in standards mode');
  assert.equal(head.lang, 'en');

  const font = head.children[7];
  assert.equal(font?.tag, 'link');
  const fontURL = new URL(font.attrs.href);
  assert.equal(fontURL.protocol, 'https:');
  assert.equal(fontURL.pathname, '/css2');
  assert.equal(fontURL.search, '?family=Material+Symbols+Outlined:opsz,wght,FILL,GRAD@20..48,100..700,0..1,-50..200');

  assert.deepEqual(head.children, [
    { tag: 'meta', attrs: { charset: 'UTF-8' } },
    { tag: 'meta', attrs: { name: 'viewport', content: 'width=device-width, initial-scale=1.0' } },
    { tag: 'title', attrs: {}, text: 'Quorrel' },
    { tag: 'script', attrs: { src: 'js/element.js' } },
    { tag: 'script', attrs: { src: 'js/quorrel.js' } },
    { tag: 'script', attrs: { src: 'js/video.js' } },
    { tag: 'script', attrs: { src: 'js/main.js' } },
    { tag: 'link', attrs: { rel: 'stylesheet', href: font.attrs.href } },
    { tag: 'link', attrs: { rel: 'stylesheet', href: 'css/dialog.css' } },
    { tag: 'link', attrs: { rel: 'stylesheet', href: 'css/main.css' } },
    { tag: 'link', attrs: { rel: 'stylesheet', href: 'css/video.css' } },
  ]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the body holds the card template, the four dialogs, the header bar, the card area and the player bar', async () => {
  await harness.sim.setState({});
  // Timers stopped and an empty list: the first refresh only disables the player bar.
  const page = await harness.open({ clock: true });
  await page.waitForFunction(() => document.getElementById('seekbar').disabled);
  const body = await page.evaluate(`(${describeElement})(document.body)`);
  // The scripts set only the disabled state and the sliders' fill; the markup has neither.
  for (const element of body.children.at(-1).children) {
    if (element.attrs) {
      delete element.attrs.disabled;
      delete element.attrs.style;
    }
  }
  assert.deepEqual(body.children, EXPECTED_BODY);
  const dialogsOpen = await page.evaluate(() => [...document.querySelectorAll('dialog')].map((d) => d.open));
  assert.deepEqual(dialogsOpen, [false, false, false, false]);
  await page.context().close();
});

test('header bar, card area and player bar keep their geometry; the last row scrolls clear of the player bar', async () => {
  // Three rows end at 755px, below the player bar's top (688px) but within the 800px
  // window: the case where a lost bottom margin would leave the last row unreachable.
  const videos = Array.from({ length: 9 }, (_, i) => record(`v${i}`));
  await harness.sim.setState({ videos });
  const page = await harness.open({ clock: true });
  await waitForCards(page, 9);
  await waitForImages(page);
  const geometry = await page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { top: r.top, left: r.left, width: r.width, height: r.height, bottom: r.bottom };
    };
    const header = document.querySelector('header');
    const footer = document.querySelector('footer');
    const container = document.getElementById('video-container');
    const cards = container.querySelectorAll('.video-item');
    const before = { header: box(header), footer: box(footer), container: box(container), firstCard: box(cards[0]) };
    window.scrollTo(0, document.documentElement.scrollHeight);
    return {
      ...before,
      viewport: { width: innerWidth, height: innerHeight },
      scrolled: scrollY,
      lastCard: box(cards[cards.length - 1]),
      footerAfterScroll: box(footer),
      headerStyle: { position: getComputedStyle(header).position, zIndex: getComputedStyle(header).zIndex },
      footerStyle: { position: getComputedStyle(footer).position, zIndex: getComputedStyle(footer).zIndex },
    };
  });
  const { viewport } = geometry;
  assert.deepEqual(geometry.header, { top: 0, left: 0, width: viewport.width, height: 48, bottom: 48 }, 'header: 3em high across the top');
  assert.deepEqual(geometry.headerStyle, { position: 'fixed', zIndex: '11' });
  assert.deepEqual(geometry.footer, {
    top: viewport.height - 112, left: 0, width: viewport.width, height: 112, bottom: viewport.height,
  }, 'player bar: 6em content plus 0.5em padding on each side, across the bottom');
  assert.deepEqual(geometry.footerStyle, { position: 'fixed', zIndex: '11' });
  assert.equal(geometry.container.top, 48, 'card area right below the header bar');
  assert.equal(geometry.firstCard.top, 56, 'first card after the card area\'s 0.5em padding');
  assert.equal(geometry.firstCard.width, 400, 'a card is 25em wide');
  assert.ok(geometry.scrolled > 0, 'nine cards must overflow the viewport');
  // Scrolled to the end, the last row sits above the player bar by exactly the card area's padding.
  assert.equal(geometry.lastCard.bottom, geometry.footerAfterScroll.top - 8);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('at 51.5em and narrower cards fill the card area and dialogs the viewport; wider, cards are 25em and dialogs centred', async () => {
  const cases = [
    { width: 390, narrow: true },
    { width: 824, narrow: true }, // exactly 51.5em
    { width: 825, narrow: false },
    { width: 1280, narrow: false },
  ];
  await harness.sim.setState({ videos: [record('a'), record('b')] });
  for (const c of cases) {
    const page = await harness.open({ clock: true, viewport: { width: c.width, height: 2000 } });
    await waitForCards(page, 2);
    const got = await page.evaluate(() => {
      const container = document.getElementById('video-container');
      const cards = container.querySelectorAll('.video-item');
      const dialog = document.getElementById('close-video-dialog');
      dialog.showModal();
      const d = dialog.getBoundingClientRect();
      return {
        contentWidth: container.clientWidth - 16,
        cardWidth: cards[0].getBoundingClientRect().width,
        sideBySide: cards[0].getBoundingClientRect().top === cards[1].getBoundingClientRect().top,
        dialog: { left: d.left, top: d.top, width: d.width, height: d.height },
        viewport: { width: document.documentElement.clientWidth, height: innerHeight },
      };
    });
    const message = `viewport ${c.width}px: got ${JSON.stringify(got)}`;
    if (c.narrow) {
      assert.equal(got.cardWidth, got.contentWidth, message);
      assert.equal(got.sideBySide, false, message);
      assert.deepEqual(got.dialog, { left: 0, top: 0, width: got.viewport.width, height: got.viewport.height }, message);
    } else {
      assert.equal(got.cardWidth, 400, message);
      assert.equal(got.sideBySide, true, message);
      assert.ok(got.dialog.width <= 480 && got.dialog.width < got.viewport.width, message); // at most 30em
      assert.ok(Math.abs(got.dialog.left - (got.viewport.width - got.dialog.width) / 2) <= 1, message);
      assert.ok(got.dialog.top > 0, message);
    }
    await page.context().close();
  }
});

test('icons: the header bar reads tv_displays, speaker_group, open_in_new from the right; play/pause is the large one', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const got = await page.evaluate(() => {
    const spans = [...document.querySelectorAll('header .material-symbols-outlined')];
    const header = document.querySelector('header').getBoundingClientRect();
    const fontSize = (selector) => getComputedStyle(document.querySelector(selector)).fontSize;
    return {
      fromTheRight: spans.sort((a, b) => b.getBoundingClientRect().right - a.getBoundingClientRect().right).map((s) => s.textContent),
      rightmostGap: header.right - Math.max(...spans.map((s) => s.getBoundingClientRect().right)),
      headerIcon: fontSize('header .material-symbols-outlined'),
      replay: fontSize('#replay .material-symbols-outlined'),
      playPause: fontSize('#play-pause .material-symbols-outlined'),
      forward: fontSize('#forward .material-symbols-outlined'),
    };
  });
  assert.deepEqual(got.fromTheRight, ['tv_displays', 'speaker_group', 'open_in_new']);
  assert.equal(got.rightmostGap, 4, 'the header bar\'s 0.25em padding on the right');
  assert.deepEqual([got.headerIcon, got.replay, got.playPause, got.forward], ['32px', '40px', '64px', '40px']);
  await page.context().close();
});

test('a card off the current display shows its picture at half brightness, and only the picture', async () => {
  await harness.sim.setState({ videos: [record('on', { display: 'TV' }), record('off', { display: 'Projector' })] });
  const page = await harness.open({ clock: true, display: 'TV' });
  await waitForCards(page, 2);
  const filters = await page.evaluate(() => [...document.querySelectorAll('.video-item')].map((item) => ({
    image: getComputedStyle(item.querySelector('.video-image')).filter,
    card: getComputedStyle(item).filter,
    overlay: getComputedStyle(item.querySelector('.video-bottom')).filter,
    close: getComputedStyle(item.querySelector('.video-close')).filter,
  })));
  assert.deepEqual(filters, [
    { image: 'none', card: 'none', overlay: 'none', close: 'none' },
    { image: 'brightness(0.5)', card: 'none', overlay: 'none', close: 'none' },
  ]);
  await page.context().close();
});

test('the header bar and the player bar stay above the cards\' progress bars that scroll beneath them', async () => {
  const videos = Array.from({ length: 9 }, (_, i) => record(`v${i}`, { progress: 100 }));
  await harness.sim.setState({ videos });
  const page = await harness.open({ clock: true, viewport: { width: 1280, height: 600 } });
  await waitForCards(page, 9);
  await waitForImages(page);
  const hits = await page.evaluate(() => {
    const bars = document.querySelectorAll('.video-progress .primary');
    // Scrolls so that bar lies at viewport height y, then asks what the user sees there.
    const probe = (bar, y) => {
      window.scrollTo(0, scrollY + bar.getBoundingClientRect().top - y);
      const now = bar.getBoundingClientRect();
      const hit = document.elementFromPoint(now.left + 20, now.top + 1);
      return { barTop: Math.round(now.top), inHeader: !!hit.closest('header'), inFooter: !!hit.closest('footer'), isBar: hit === bar };
    };
    return {
      underHeader: probe(bars[0], 20),
      underFooter: probe(bars[bars.length - 1], innerHeight - 40),
      inTheOpen: probe(bars[4], 300),
    };
  });
  assert.deepEqual(hits.underHeader, { barTop: 20, inHeader: true, inFooter: false, isBar: false });
  assert.deepEqual(hits.underFooter, { barTop: 560, inHeader: false, inFooter: true, isBar: false });
  // The same bar between the two bars is what the user sees: the probe itself works.
  assert.deepEqual(hits.inTheOpen, { barTop: 300, inHeader: false, inFooter: false, isBar: true });
  await page.context().close();
});

test('player bar buttons are white, and gray while disabled; closed dialogs are transparent and take no clicks', async () => {
  await harness.sim.setState({ videos: [record('a')] });
  const page = await harness.open({ clock: true });
  await waitForCards(page, 1);
  const colours = () => page.evaluate(() => ['#replay', '#play-pause', '#forward'].map((s) => getComputedStyle(document.querySelector(s)).color));
  assert.deepEqual(await colours(), ['rgb(255, 255, 255)', 'rgb(255, 255, 255)', 'rgb(255, 255, 255)']);
  await harness.sim.setState({ videos: [] });
  await page.evaluate(() => updateUI());
  assert.deepEqual(await colours(), ['rgb(128, 128, 128)', 'rgb(128, 128, 128)', 'rgb(128, 128, 128)']);
  const closed = await page.evaluate(() => [...document.querySelectorAll('dialog')].map((d) => [getComputedStyle(d).opacity, getComputedStyle(d).pointerEvents]));
  assert.deepEqual(closed, Array(4).fill(['0', 'none']));
  await page.context().close();
});

test('without the icon font the page still starts, and each icon shows its name', async () => {
  await harness.sim.setState({ videos: [record('a')] });
  const page = await harness.open({ fontRoute: 'abort' });
  await waitForCards(page, 1);
  const texts = await page.evaluate(() => [...document.querySelectorAll('header > span, footer button span')].map((s) => s.textContent));
  assert.deepEqual(texts, ['tv_displays', 'speaker_group', 'open_in_new', 'replay_10', 'pause_circle', 'forward_10']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
