// The page controller: the refresh and its cadence, the current video, the player bar, reconciliation and failures.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { record, delay } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();

const isVideoList = (entry) => entry.method === 'GET' && entry.path === '/video/list/';

// The player bar as the user sees it.
function playerBar(page) {
  return page.evaluate(() => ({
    disabled: [seekbar, volumeBar, playPauseButton, replayButton, forwardButton].map((e) => e.disabled),
    progress: currentTimestamp.textContent,
    duration: videoLength.textContent,
    seekMax: seekbar.max,
    seekValue: seekbar.value,
    volume: volumeBar.value,
    icon: playPauseButtonIcon.textContent,
  }));
}

// The cards in the card area, in order: the mark a test put on a card's element (so a
// card kept across refreshes shows its mark, a new one shows "new") and its title.
function cards(page) {
  return page.evaluate(() => {
    const items = [...videoContainer.children];
    if (items.some((item, i) => currentVideos[i]?.item !== item) || items.length !== currentVideos.length) {
      return 'the cards and the card area disagree';
    }
    return items.map((item) => [item.dataset.mark || 'new', item.querySelector('.video-title').textContent]);
  });
}

function markCards(page) {
  return page.evaluate(() => currentVideos.forEach((video) => { video.item.dataset.mark = String(video.videoID); }));
}

async function refresh(page) {
  await page.evaluate(() => updateUI());
}

test('formatTimestamps writes minutes and seconds, and hours once either value reaches an hour', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const cases = [
    { progress: 75, duration: 600, want: ['01:15', '10:00'] },
    { progress: 75, duration: 3600, want: ['00:01:15', '01:00:00'] },
    { progress: 0, duration: 0, want: ['00:00', '00:00'] },
    { progress: 59, duration: 3599, want: ['00:59', '59:59'] },
    { progress: 100 * 3600, duration: 100 * 3600, want: ['100:00:00', '100:00:00'] },
    // Whole seconds: a fraction is dropped, never shown.
    { progress: 65.5, duration: 600, want: ['01:05', '10:00'] },
    { progress: 59.999, duration: 60.4, want: ['00:59', '01:00'] },
    // A progress past an hour keeps its hours even beside a shorter duration.
    { progress: 3725, duration: 600, want: ['01:02:05', '00:10:00'] },
    { progress: 3600, duration: 0, want: ['01:00:00', '00:00:00'] },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ progress, duration }) => formatTimestamps(progress, duration), c);
    assert.deepEqual(got, { progress: c.want[0], duration: c.want[1] }, `formatTimestamps(${c.progress}, ${c.duration})`);
  }
  await page.context().close();
});

test('the current video is the first record whose display loosely equals the stored display', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const { display: _ignored, ...noDisplay } = record('absent', { progress: 3 });
  const cases = [
    { stored: undefined, videos: [record('a', { display: 'TV' }), record('b', { display: null, progress: 2 }), noDisplay], want: 'b' },
    { stored: undefined, videos: [noDisplay, record('b', { display: null })], want: 'absent' },
    { stored: undefined, videos: [record('a', { display: 'TV' })], want: undefined },
    { stored: 'TV', videos: [record('a', { display: null }), record('b', { display: 'TV', progress: 2 }), record('c', { display: 'TV', progress: 3 })], want: 'b' },
    { stored: 'TV', videos: [record('a', { display: 'Projector' }), record('b', { display: null })], want: undefined },
    { stored: '', videos: [record('a', { display: null }), record('b', { display: '', progress: 2 })], want: 'b' },
    { stored: 'TV', videos: [], want: undefined },
  ];
  for (const c of cases) {
    await harness.sim.setState({ videos: c.videos });
    await page.evaluate((stored) => {
      if (stored === undefined) localStorage.removeItem('display');
      else localStorage.setItem('display', stored);
    }, c.stored);
    await refresh(page);
    const got = await page.evaluate(() => ({ id: currentVideoData?.id, playPauseDisabled: playPauseButton.disabled }));
    const message = `stored ${JSON.stringify(c.stored)}, displays ${JSON.stringify(c.videos.map((v) => v.display))}: got ${JSON.stringify(got)}`;
    assert.equal(got.id, c.want, message);
    assert.equal(got.playPauseDisabled, c.want === undefined, message);
  }
  await page.context().close();
});

test('the player bar shows the current video, and is disabled without one', async () => {
  await harness.sim.setState({ videos: [record('v', { progress: 75, duration: 600, volume: 42, paused: false })] });
  const page = await harness.open({ clock: true });
  await page.waitForFunction(() => currentTimestamp.textContent !== '');
  assert.deepEqual(await playerBar(page), {
    disabled: [false, false, false, false, false],
    progress: '01:15', duration: '10:00', seekMax: '600', seekValue: '75', volume: '40', icon: 'pause_circle',
  });

  await harness.sim.setState({ videos: [record('v', { progress: 30, duration: 0, volume: 80, paused: true })] });
  await refresh(page);
  assert.deepEqual(await playerBar(page), {
    disabled: [false, false, false, false, false],
    progress: '00:30', duration: '00:00', seekMax: '0', seekValue: '0', volume: '80', icon: 'play_circle',
  }, 'a paused video of zero duration: the seek bar is bounded by its maximum of 0');

  await harness.sim.setState({ videos: [record('v', { progress: 300, duration: 600, volume: 80, paused: false })] });
  await refresh(page);
  await harness.sim.setState({ videos: [record('elsewhere', { display: 'Projector' })] });
  await refresh(page);
  // Without a current video the seek bar's maximum and the volume stay as they were.
  assert.deepEqual(await playerBar(page), {
    disabled: [true, true, true, true, true],
    progress: '', duration: '', seekMax: '600', seekValue: '0', volume: '80', icon: 'play_circle',
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the player bar sends its commands for the current video', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true, display: 'TV' });
  const cases = [
    { name: 'play/pause on a paused video', paused: true, act: () => page.click('#play-pause'), path: '/video/play/', body: { id: 'cur' } },
    { name: 'play/pause on a playing video', paused: false, act: () => page.click('#play-pause'), path: '/video/pause/', body: { id: 'cur' } },
    {
      name: 'play/pause decides from the record, not the icon',
      paused: true,
      act: async () => {
        await page.evaluate(() => { playPauseButtonIcon.textContent = 'pause_circle'; });
        await page.click('#play-pause');
      },
      path: '/video/play/',
      body: { id: 'cur' },
    },
    { name: 'replay', act: () => page.click('#replay'), path: '/video/seek/relative/', body: { id: 'cur', second: -10 } },
    { name: 'forward', act: () => page.click('#forward'), path: '/video/seek/relative/', body: { id: 'cur', second: 10 } },
    { name: 'seek bar moved by a key', act: () => page.focus('#seekbar').then(() => page.keyboard.press('ArrowRight')), path: '/video/seek/', body: { id: 'cur', second: 11 } },
    { name: 'volume bar moved by a key', act: () => page.focus('#volume-bar').then(() => page.keyboard.press('ArrowLeft')), path: '/video/volume/', body: { volume: 45 } },
  ];
  for (const c of cases) {
    await harness.sim.setState({
      videos: [record('other', { display: null }), record('cur', { display: 'TV', progress: 10, volume: 50, paused: c.paused ?? false })],
    });
    await refresh(page);
    await harness.sim.clearLog();
    await c.act();
    const log = await harness.sim.waitForCommands(1);
    assert.deepEqual(log.map((e) => [e.path, e.body]), [[c.path, c.body]], c.name);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('before any refresh has succeeded the controls are enabled, and only the volume bar sends', async () => {
  await harness.sim.setState({ videos: [record('v')] });
  await harness.sim.fail(1000, 'error');
  try {
    const page = await harness.open({ clock: true });
    assert.deepEqual((await playerBar(page)).disabled, [false, false, false, false, false]);
    await page.click('#play-pause');
    await page.click('#replay');
    await page.click('#forward');
    await page.focus('#seekbar');
    await page.keyboard.press('ArrowRight');
    await page.focus('#volume-bar');
    await page.keyboard.press('ArrowRight');
    await harness.sim.waitForCommands(1);
    await delay(300);
    const log = await harness.sim.log();
    assert.deepEqual(log.map((e) => [e.path, e.body]), [['/video/volume/', { volume: 5 }]]);
    await page.context().close();
  } finally {
    await harness.sim.fail(0);
  }
});

test('the timer refreshes once a second, without waiting for earlier refreshes to finish', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const listRequests = async () => (await harness.sim.log({ lists: true })).filter(isVideoList).length;
  const expectListRequests = async (count, what) => {
    await harness.sim.waitForLog((log) => log.filter(isVideoList).length >= count, what);
    await delay(200);
    assert.equal(await listRequests(), count, what);
  };
  await expectListRequests(1, 'the refresh at load');
  await page.clock.runFor(999);
  await expectListRequests(1, 'nothing before a second has passed');
  await page.clock.runFor(1);
  await expectListRequests(2, 'one refresh after a second');
  await page.clock.runFor(3000);
  await expectListRequests(5, 'one refresh per second');
  // Unanswered lists do not hold the timer up.
  await harness.sim.fail(3, 'hang');
  try {
    await page.clock.runFor(3000);
    await expectListRequests(8, 'refreshes while three lists hang');
  } finally {
    await harness.sim.release();
  }
  await page.context().close();
});

test('reconciliation inserts new cards at their index, removes the missing ones and never moves a card', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ clock: true });
  const { metadata: _ignored, ...noMetadata } = record('X', { title: 'no metadata' });
  const A = (title = 'A') => record('A', { title });
  const B = (title = 'B') => record('B', { title });
  const C = (title = 'C') => record('C', { title });
  const cases = [
    { name: 'a new id goes in at its list index', before: [A(), C()], after: [A(), B(), C()], want: [['A', 'A'], ['new', 'B'], ['C', 'C']] },
    { name: 'a missing id is removed', before: [A(), B(), C()], after: [A(), C()], want: [['A', 'A'], ['C', 'C']] },
    {
      name: 'a new order moves nothing; each card is updated where it stands',
      before: [A(), B(), C()],
      after: [C('C2'), A('A2'), B('B2')],
      want: [['A', 'A2'], ['B', 'B2'], ['C', 'C2']],
    },
    {
      name: 'a new card goes in at its index among the cards as they stand',
      before: [A(), B()],
      after: [C(), B(), A()],
      want: [['new', 'C'], ['A', 'A'], ['B', 'B']],
    },
    { name: 'a new id listed twice gets a card at each position', before: [B()], after: [A('A1'), B(), A('A2')], want: [['new', 'A1'], ['B', 'B'], ['new', 'A2']] },
    {
      name: 'an id with a card listed twice adds none; its first card ends with the later record',
      before: [A('A0')],
      after: [A('A1'), A('A2')],
      want: [['A', 'A2']],
    },
    {
      name: 'only the first of two cards of an id is updated',
      before: [A('A1'), A('A2')],
      after: [A('A3')],
      want: [['A', 'A3'], ['A', 'A2']],
    },
    { name: 'every card of an id leaving the list is removed', before: [A('A1'), B(), A('A2')], after: [B()], want: [['B', 'B']] },
    {
      name: 'a record without metadata gets no card, and the others are reconciled',
      before: [A()],
      after: [noMetadata, A('A2'), B()],
      want: [['A', 'A2'], ['new', 'B']],
    },
    {
      name: 'a card whose record loses its metadata keeps its last drawing',
      before: [A(), B()],
      after: [{ ...noMetadata, id: 'A', title: 'A2' }, B('B2')],
      want: [['A', 'A'], ['B', 'B2']],
    },
    { name: 'an empty list removes every card', before: [A(), B()], after: [], want: [] },
  ];
  for (const c of cases) {
    await harness.sim.setState({ videos: [] });
    await refresh(page);
    await harness.sim.setState({ videos: c.before });
    await refresh(page);
    await markCards(page);
    await harness.sim.setState({ videos: c.after });
    await refresh(page);
    assert.deepEqual(await cards(page), c.want, c.name);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a failed list keeps the last state; the list that arrives last is what the page shows', async () => {
  await harness.sim.setState({ videos: [record('A', { title: 'first', progress: 75, duration: 600 })] });
  const page = await harness.open({ clock: true });
  await page.waitForFunction(() => currentTimestamp.textContent === '01:15');
  const shown = async () => ({ bar: await playerBar(page), cards: await cards(page), current: await page.evaluate(() => currentVideoData.title) });
  const good = await shown();

  // A 500 answer with an empty body: the refresh ends before it changes anything.
  await harness.sim.setState({ videos: [record('B', { title: 'second', progress: 5, duration: 60 })] });
  await harness.sim.fail(1, 'error');
  const outcome = await page.evaluate(() => updateUI().then(() => 'resolved', () => 'rejected'));
  assert.equal(outcome, 'rejected');
  assert.deepEqual(await shown(), good);

  // A refresh held back answers after a later one: its older list wins.
  await harness.sim.fail(1, 'hang');
  await harness.sim.clearLog();
  await page.evaluate(() => { window.heldRefresh = updateUI(); });
  await harness.sim.waitForLog((log) => log.some(isVideoList), 'the held list request');
  await harness.sim.setState({ videos: [record('C', { title: 'third', progress: 7, duration: 60 })] });
  await refresh(page);
  assert.deepEqual(await cards(page), [['new', 'third']]);
  await harness.sim.release();
  await page.evaluate(() => window.heldRefresh);
  assert.deepEqual(await cards(page), [['new', 'second']]);
  assert.equal(await page.evaluate(() => currentVideoData.title), 'second');
  await page.context().close();
});

test('while the user holds the seek bar refreshes leave it alone, and the release seeks to where it stands', async () => {
  // The clock runs: the video plays and the page refreshes every second.
  await harness.sim.setState({ frozen: false, videos: [record('v', { progress: 10, duration: 600, paused: false })] });
  const page = await harness.open();
  await page.waitForFunction(() => seekbar.max === '600');
  const box = await page.locator('#seekbar').boundingBox();
  const x = box.x + box.width * 0.75;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const held = await page.evaluate(() => ({ value: seekbar.value, label: currentTimestamp.textContent }));
  assert.ok(Number(held.value) > 300, `the press moves the thumb: ${held.value}`);
  // Two refreshes later the label has moved on, the thumb has not.
  await page.waitForFunction((label) => {
    const [minutes, seconds] = currentTimestamp.textContent.split(':').map(Number);
    const [m0, s0] = label.split(':').map(Number);
    return minutes * 60 + seconds >= m0 * 60 + s0 + 2;
  }, held.label, { timeout: 5000 });
  assert.equal(await page.evaluate(() => seekbar.value), held.value);
  await page.mouse.up();
  const log = await harness.sim.waitForCommands(1);
  assert.deepEqual(log.map((e) => [e.path, e.body]), [['/video/seek/', { id: 'v', second: Number(held.value) }]]);
  await page.context().close();
});
