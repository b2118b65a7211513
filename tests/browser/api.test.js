// The player API client: what each function sends through the server to the player service, and the refresh after it.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { record, delay } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();

const VIDEOS = [record('v1', { display: 'TV' }), record(2, { display: null })];
const DISPLAYS = ['TV', 'Projector'];
const SINKS = [{ name: 'alsa.analog', description: 'Built-in Audio' }, { name: 'alsa.hdmi', description: 'HDMI Audio' }];

// Each call as the page makes it, and the one request the player service must receive.
// display: what localStorage holds under "display" at the call (undefined: nothing).
const COMMANDS = [
  { call: "changeAudioSink('HDMI Audio')", path: '/audio/change/', body: { sink: 'HDMI Audio' }, refresh: false },
  { call: "showVideo('v1', 'Projector')", path: '/video/show/', body: { id: 'v1', display: 'Projector' }, refresh: true },
  { call: 'showVideo(2, null)', path: '/video/show/', body: { id: 2, display: null }, refresh: true },
  { call: "hideVideo('v1')", path: '/video/hide/', body: { id: 'v1' }, refresh: true },
  { call: "openVideo('https://example.org/a.mp4')", display: 'Projector', path: '/video/open/', body: { link: 'https://example.org/a.mp4', display: 'Projector' }, refresh: true },
  { call: "openVideo('https://example.org/b.mp4')", path: '/video/open/', body: { link: 'https://example.org/b.mp4', display: null }, refresh: true },
  { call: "openVideo('')", display: '', path: '/video/open/', body: { link: '', display: '' }, refresh: true },
  { call: "openVideoInBackground('https://example.org/c.mp4')", display: 'TV', path: '/video/open/hide/', body: { link: 'https://example.org/c.mp4' }, refresh: true },
  { call: 'closeVideo(2)', path: '/video/close/', body: { id: 2 }, refresh: true },
  { call: "pauseVideo('v1')", path: '/video/pause/', body: { id: 'v1' }, refresh: true },
  { call: "unpauseVideo('v1')", path: '/video/play/', body: { id: 'v1' }, refresh: true },
  { call: "seekVideo('v1', 42)", path: '/video/seek/', body: { id: 'v1', second: 42 }, refresh: true },
  { call: "seekVideoRelative('v1', -10)", path: '/video/seek/relative/', body: { id: 'v1', second: -10 }, refresh: true },
  { call: "seekVideoRelative('v1', 10)", path: '/video/seek/relative/', body: { id: 'v1', second: 10 }, refresh: true },
  { call: 'setVolume(35)', path: '/video/volume/', body: { volume: 35 }, refresh: true },
  // The player service refuses an unknown id with an error status: the refresh follows all the same.
  { call: "hideVideo('no-such-video')", path: '/video/hide/', body: { id: 'no-such-video' }, refresh: true },
];

const isVideoList = (entry) => entry.method === 'GET' && entry.path === '/video/list/';

test('each command sends one POST with exactly its fields in order, and all but the sink change refresh when answered', async () => {
  await harness.sim.setState({ videos: VIDEOS, displays: DISPLAYS, sinks: SINKS });
  // The clock stands still, so every list request after a command comes from that command.
  const page = await harness.open({ clock: true });
  for (const c of COMMANDS) {
    await harness.sim.setState({ videos: VIDEOS, displays: DISPLAYS, sinks: SINKS });
    await harness.sim.clearLog();
    const result = await page.evaluate(({ call, display }) => {
      if (display === undefined) localStorage.removeItem('display');
      else localStorage.setItem('display', display);
      // Called as the page calls it; a command returns nothing and does not wait.
      return String(eval(call));
    }, c);
    assert.equal(result, 'undefined', `${c.call} must return nothing`);

    const log = await harness.sim.waitForLog((entries) => entries.some((e) => e.method === 'POST'), c.call);
    const commands = log.filter((e) => e.method === 'POST');
    assert.equal(commands.length, 1, `${c.call}: ${JSON.stringify(commands)}`);
    const [sent] = commands;
    assert.equal(sent.path, c.path, c.call);
    assert.deepEqual(sent.body, c.body, c.call);
    assert.deepEqual(Object.keys(sent.body), Object.keys(c.body), `${c.call}: field order`);
    assert.equal(sent.content_type, 'application/json', c.call);

    const commandAt = log.indexOf(sent);
    if (c.refresh) {
      await harness.sim.waitForLog((entries) => entries.slice(entries.findIndex((e) => e.method === 'POST') + 1).some(isVideoList),
        `a refresh after ${c.call}`);
    } else {
      await delay(400);
      const later = await harness.sim.log({ lists: true });
      assert.equal(later.slice(commandAt + 1).filter(isVideoList).length, 0, `${c.call} must not refresh`);
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the query functions resolve to the parsed lists, and reject when the answer is not JSON', async () => {
  await harness.sim.setState({ videos: VIDEOS, displays: DISPLAYS, sinks: SINKS });
  const page = await harness.open({ clock: true });
  const cases = [
    { call: 'listVideos', path: '/video/list/', want: VIDEOS },
    { call: 'listDisplays', path: '/display/list/', want: DISPLAYS },
    { call: 'listAudioSinks', path: '/audio/list/', want: SINKS },
  ];
  for (const c of cases) {
    await harness.sim.clearLog();
    const got = await page.evaluate((name) => window[name]().then((value) => ({ value })), c.call);
    assert.deepEqual(got.value, c.want, c.call);
    const log = await harness.sim.log({ lists: true });
    assert.deepEqual(log.map((e) => [e.method, e.path, e.body]), [['GET', c.path, null]], `${c.call}: the request sent`);

    // The server's answer to a failed list is 500 with an empty body: a parse error.
    await harness.sim.fail(1, 'error');
    const failed = await page.evaluate((name) => window[name]().then(() => 'resolved', (error) => error.name), c.call);
    assert.equal(failed, 'SyntaxError', `${c.call} after a 500 answer`);
  }
  await page.context().close();
});
