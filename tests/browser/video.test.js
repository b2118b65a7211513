// The video card: what it draws from a record, and what its clicks send.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { record, delay } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();

function setStoredDisplay(page, display) {
  return page.evaluate((value) => {
    if (value === undefined) localStorage.removeItem('display');
    else localStorage.setItem('display', value);
  }, display);
}

// The first card as drawn, with the widths the browser accepted.
function firstCard(page) {
  return page.evaluate(() => {
    const item = videoContainer.querySelector('.video-item');
    return {
      src: item.querySelector('.video-image').src,
      shown: item.querySelector('.video-image').classList.contains('shown-on-display'),
      title: item.querySelector('.video-title').textContent,
      titleElements: item.querySelector('.video-title').children.length,
      primary: item.querySelector('.video-progress .primary').style.width,
      secondary: item.querySelector('.video-progress .secondary').style.width,
    };
  });
}

// How the browser writes a width given as this text ('' when it refuses it).
function widthAsSet(page, text) {
  return page.evaluate((value) => {
    const probe = document.createElement('div');
    probe.style.width = value;
    return probe.style.width;
  }, text);
}

test('a card draws the thumbnail, the title as text, both bars as unbounded percentages and its display state', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const { thumbnail: _ignored, ...noThumbnail } = record('x').metadata;
  const cases = [
    { name: 'thirds', fields: { progress: 1, duration: 3, buffered: 2 }, primary: `${100 / 3}%`, secondary: `${200 / 3}%` },
    { name: 'past the end', fields: { progress: 150, duration: 100, buffered: 250 }, primary: '150%', secondary: '250%' },
    { name: 'zero duration', fields: { progress: 0, duration: 0, buffered: 0 }, primary: '', secondary: '' },
    { name: 'markup in the title', fields: { title: '<b>bold</b> & "quoted" <img src=x>' }, title: '<b>bold</b> & "quoted" <img src=x>' },
    { name: 'relative thumbnail', fields: { metadata: { thumbnail: 'thumbs/a.svg' } }, src: `${harness.url}thumbs/a.svg` },
    { name: 'no thumbnail', fields: { metadata: noThumbnail }, src: `${harness.url}undefined` },
    { name: 'on the current display', stored: 'TV', fields: { display: 'TV' }, shown: true },
    { name: 'on another display', stored: 'TV', fields: { display: 'Projector' }, shown: false },
    { name: 'on no display, none stored', fields: { display: null }, shown: true },
    { name: 'on a display, none stored', fields: { display: 'TV' }, shown: false },
  ];
  for (const c of cases) {
    const video = record('card', { progress: 25, duration: 100, buffered: 50, ...c.fields });
    await setStoredDisplay(page, c.stored);
    await harness.sim.setState({ videos: [] });
    await page.evaluate(() => updateUI());
    await harness.sim.setState({ videos: [video] });
    await page.evaluate(() => updateUI());
    const got = await firstCard(page);
    const message = `${c.name}: got ${JSON.stringify(got)}`;
    assert.equal(got.title, c.title ?? video.title, message);
    assert.equal(got.titleElements, 0, message);
    assert.equal(got.src, c.src ?? video.metadata.thumbnail, message);
    assert.equal(got.primary, await widthAsSet(page, c.primary ?? '25%'), message);
    assert.equal(got.secondary, await widthAsSet(page, c.secondary ?? '50%'), message);
    if (c.shown !== undefined) assert.equal(got.shown, c.shown, message);
  }
  await page.context().close();
});

test('a card follows its record: a new display state and title, and a zero duration keeps the bars as they were', async () => {
  await harness.sim.setState({ videos: [record('card', { display: 'TV', progress: 10, duration: 100, buffered: 20 })] });
  const page = await harness.open({ clock: true, display: 'TV' });
  await page.waitForFunction(() => videoContainer.children.length === 1);
  await harness.sim.setState({ videos: [record('card', { display: 'Projector', title: 'renamed', progress: 0, duration: 0, buffered: 0 })] });
  await page.evaluate(() => updateUI());
  const got = await firstCard(page);
  assert.deepEqual([got.title, got.shown, got.primary, got.secondary], ['renamed', false, '10%', '20%']);
  await page.context().close();
});

test('a click on a card shows its video on the current display, or hides it when it is there', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const cases = [
    { stored: 'TV', display: 'Projector', path: '/video/show/', body: { id: 7, display: 'TV' } },
    { stored: 'TV', display: null, path: '/video/show/', body: { id: 7, display: 'TV' } },
    { stored: 'TV', display: 'TV', path: '/video/hide/', body: { id: 7 } },
    { stored: undefined, display: 'TV', path: '/video/show/', body: { id: 7, display: null } },
    { stored: undefined, display: null, path: '/video/hide/', body: { id: 7 } },
  ];
  for (const c of cases) {
    await setStoredDisplay(page, c.stored);
    await harness.sim.setState({ videos: [record(7, { display: c.display })] });
    await page.evaluate(() => updateUI());
    await harness.sim.clearLog();
    await page.click('.video-item .video-title');
    const log = await harness.sim.waitForCommands(1);
    assert.deepEqual(log.map((e) => [e.path, e.body]), [[c.path, c.body]], `stored ${c.stored}, record on ${c.display}`);
  }
  await page.context().close();
});

test('two clicks before the next refresh send the same command twice', async () => {
  await harness.sim.setState({ videos: [record('v', { display: 'Projector' })] });
  const page = await harness.open({ clock: true, display: 'TV' });
  await page.waitForFunction(() => videoContainer.children.length === 1);
  await page.evaluate(() => {
    const item = videoContainer.querySelector('.video-item');
    item.click();
    item.click();
  });
  const log = await harness.sim.waitForCommands(2);
  assert.deepEqual(log.map((e) => [e.path, e.body]), Array(2).fill(['/video/show/', { id: 'v', display: 'TV' }]));
  await page.context().close();
});

test('the close icon asks for confirmation and neither shows nor hides the video', async () => {
  await harness.sim.setState({ videos: [record('v', { title: 'The <i>one</i>' })] });
  const page = await harness.open({ clock: true, display: 'TV' });
  await page.waitForFunction(() => videoContainer.children.length === 1);
  await page.click('.video-item .video-close');
  const got = await page.evaluate(() => ({
    open: closeVideoDialog.open,
    title: document.getElementById('close-video-dialog-title').textContent,
    id: closeVideoDialogID,
  }));
  assert.deepEqual(got, { open: true, title: 'The <i>one</i>', id: 'v' });
  await delay(300);
  assert.deepEqual(await harness.sim.log(), []);
  await page.context().close();
});

test('a card refuses a record of another video, with a plain text', async () => {
  await harness.sim.setState({ videos: [record('mine', { title: 'kept' })] });
  const page = await harness.open({ clock: true });
  await page.waitForFunction(() => videoContainer.children.length === 1);
  const got = await page.evaluate(() => {
    try {
      currentVideos[0].update({ ...currentVideos[0].videoData, id: 'theirs', title: 'taken' });
      return 'no error';
    } catch (error) {
      return { type: typeof error, error, title: currentVideos[0].title.textContent };
    }
  });
  assert.deepEqual(got, { type: 'string', error: 'tried to update video instance mine with data from video theirs', title: 'kept' });
  await page.context().close();
});
