// The page as a screen-reader user hears it: Orca reading Firefox ESR (screen_reader.js), driven
// by real key presses. Every control is said with its name and role; a slider or a card that has
// the focus stays quiet while the video plays; an arrow key on the seek bar says the new position;
// the display dialog says its name on opening, each option once with its place, and Escape says
// where the focus went; so does the close-video dialog, with its Close button. Where Orca cannot
// start (not installed, no root for its PID namespace), the tests skip and say why.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ScreenReader } = require('./screen_reader');
const { Simulator, startSimulator, startServer, stopProcess, record, delay } = require('./harness');

const DISPLAYS = ['Living Room TV', 'Projector', 'Kitchen'];
const VIDEOS = [
  record('a', { title: 'Big Buck Bunny', display: 'Living Room TV', paused: false, progress: 132, duration: 596, volume: 80 }),
  record('b', { title: 'Sintel', display: null, paused: true, progress: 30, duration: 888 }),
];
// Orca's words for each control that Tab reaches, from the first header button on.
const TAB_WALK = [
  ['Choose display', 'push button'],
  ['Choose audio output', 'push button'],
  ['Open a link', 'push button'],
  ['Close Big Buck Bunny', 'push button'],
  ['Big Buck Bunny', 'toggle button'],
  ['Close Sintel', 'push button'],
  ['Sintel', 'toggle button'],
  ['Seek', 'slider'],
  ['Back 10 seconds', 'push button'],
  ['Pause', 'push button'],
  ['Forward 10 seconds', 'push button'],
  ['Volume', 'slider'],
];
// Orca says one thing in several pieces a few milliseconds apart: pieces closer than this are one.
const ONE_ANNOUNCEMENT_MS = 300;
const QUIET_WATCH_MS = 15000;

let simulator;
let server;
let reader;
let page;
let unavailable;

before(async () => {
  simulator = new Simulator(await startSimulator(true));
  server = await startServer();
  try {
    reader = await ScreenReader.start();
  } catch (error) {
    unavailable = `Orca cannot start here, the screen-reader checks are skipped: ${error.message}`;
    console.log(`# ${unavailable}`);
    return;
  }
  // The video plays: the simulator's clock runs, and each refresh moves the seek bar.
  await simulator.setState({ frozen: false, displays: DISPLAYS, sinks: [], videos: VIDEOS });
  page = await reader.launchFirefox();
  await page.goto(server.url, { waitUntil: 'load' });
  await page.evaluate(() => localStorage.setItem('display', 'Living Room TV'));
  await page.goto(server.url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('.video-item').length === 2 && !seekbar.disabled);
  // The address bar has the focus in a new window: F6 takes it to the page.
  await reader.press('F6');
  await reader.settle(reader.mark());
});

after(async () => {
  await reader?.stop();
  await stopProcess(server?.child);
  if (simulator) await stopProcess(simulator.child);
});

// Puts the focus on the element as a script does, and resolves to what Orca said then.
async function focusOn(selector) {
  const mark = reader.mark();
  await page.evaluate((s) => document.querySelector(s).focus(), selector);
  return (await reader.settle(mark)).map((u) => u.text).join(' ');
}

// Presses a key and resolves to what Orca said about it, as one text.
async function hear(key) {
  const mark = reader.mark();
  await reader.press(key);
  return (await reader.settle(mark, { quiet: 800 })).map((u) => u.text).join(' ');
}

// The utterances grouped into announcements: pieces said close together are one.
function announcements(utterances) {
  const groups = [];
  for (const u of utterances) {
    const last = groups.at(-1);
    if (last && u.at - last.at.at(-1) < ONE_ANNOUNCEMENT_MS) {
      last.at.push(u.at);
      last.text += ` ${u.text}`;
    } else {
      groups.push({ at: [u.at], text: u.text });
    }
  }
  return groups.map((g) => g.text);
}

function skipped(t) {
  if (!unavailable) return false;
  t.skip(unavailable);
  return true;
}

test('Orca: Tab says every control with its name and role', async (t) => {
  if (skipped(t)) return;
  // The walk starts where a script puts the focus (a Tab from the address bar would first pass
  // the browser's own buttons), on the first control, and goes on by Tab. Orca's place is on the
  // first control when the page has loaded, and a move to where it is goes unsaid: from the last.
  await focusOn('#volume-bar');
  for (const [index, [name, role]] of TAB_WALK.entries()) {
    const said = index === 0 ? await focusOn('header > span') : await hear('Tab');
    assert.ok(said.includes(`${name} ${role}`) || (said.includes(name) && said.includes(role)),
      `Tab to ${name}: Orca said ${JSON.stringify(said)}, not its name and role "${role}"`);
  }
});

for (const [control, selector] of [['the seek bar', '#seekbar'], ['the volume bar', '#volume-bar'], ['a card', '.video-bottom']]) {
  test(`Orca: ${control} with the focus says at most one thing per 5 s while the video plays and no key is pressed`, async (t) => {
    if (skipped(t)) return;
    await focusOn(selector);
    const mark = reader.mark();
    await delay(QUIET_WATCH_MS);
    const said = announcements(reader.since(mark));
    t.diagnostic(`in ${QUIET_WATCH_MS / 1000} s: ${JSON.stringify(said)}`);
    assert.ok(said.length <= QUIET_WATCH_MS / 5000, `in ${QUIET_WATCH_MS / 1000} s Orca said ${said.length} things: ${JSON.stringify(said)}`);
  });
}

test('Orca: an arrow key on the seek bar says the new position', async (t) => {
  if (skipped(t)) return;
  await focusOn('#seekbar');
  const said = await hear('Right');
  const told = await page.evaluate(() => seekbar.getAttribute('aria-valuetext'));
  assert.match(told, /^\d+:\d\d of 9:56$/);
  assert.ok(said.includes(told), `after Right Orca said ${JSON.stringify(said)}, not the position ${told}`);
});

test('Orca: the display dialog says its name on opening, each option once with its place, and Escape says the opener', async (t) => {
  if (skipped(t)) return;
  await focusOn('header > span');
  const opened = await hear('Return');
  await page.waitForFunction(() => displaySelectDialog.open);
  assert.ok(opened.includes('Select Active Display'), `on opening Orca said ${JSON.stringify(opened)}, not the dialog's name`);
  assert.ok(opened.includes('Living Room TV') && opened.includes('1 of 3'), `on opening: ${JSON.stringify(opened)}`);
  for (const [index, option] of [[2, 'Projector'], [3, 'Kitchen']]) {
    const said = await hear('Down');
    assert.equal(said.split(option).length - 1, 1, `Down to ${option}: Orca said ${JSON.stringify(said)}`);
    assert.ok(said.includes(`${index} of 3`), `Down to ${option}: Orca said ${JSON.stringify(said)}, not its place`);
    assert.ok(said.includes('radio button'), `Down to ${option}: ${JSON.stringify(said)}`);
  }
  const closed = await hear('Escape');
  await page.waitForFunction(() => !displaySelectDialog.open);
  assert.ok(closed.includes('Choose display'), `after Escape Orca said ${JSON.stringify(closed)}, not where the focus went`);
  assert.equal(await page.evaluate(() => localStorage.getItem('display')), 'Living Room TV', 'Escape keeps the choice');
});

test('Orca: the close-video dialog says its name and its Close button on opening, and Escape says the opener', async (t) => {
  if (skipped(t)) return;
  await focusOn('.video-item:nth-child(2) .video-close');
  const opened = await hear('Return');
  await page.waitForFunction(() => closeVideoDialog.open);
  assert.ok(opened.includes('Close Video') && opened.includes('Close push button'), `on opening Orca said ${JSON.stringify(opened)}`);
  const closed = await hear('Escape');
  await page.waitForFunction(() => !closeVideoDialog.open);
  assert.ok(closed.includes('Close Sintel'), `after Escape Orca said ${JSON.stringify(closed)}, not where the focus went`);
});
