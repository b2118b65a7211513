// The dialogs: the options they build, each way out with what it stores and sends, and their failures.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { record, delay } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();

const SINKS = [
  { name: 'alsa.analog', description: 'Built-in Audio' },
  { name: 'alsa.hdmi', description: 'HDMI <Audio>' },
  { name: 'alsa.usb', description: 'USB Headset' },
];

const headerIcon = (page, name) => page.locator('header > span', { hasText: name });

// The options of a select dialog's form, in order, as the user and the form see them.
function options(page, formID) {
  return page.evaluate((id) => [...document.getElementById(id).children].map((element) => (element.localName === 'input'
    ? { input: element.type, name: element.name, id: element.id, value: element.value, checked: element.checked }
    : { label: element.textContent, for: element.htmlFor, lit: getComputedStyle(element).backgroundColor })), formID);
}

function stored(page, key) {
  return page.evaluate((name) => localStorage.getItem(name), key);
}

function isOpen(page, dialog) {
  return page.evaluate((id) => document.getElementById(id).open, dialog);
}

async function waitClosed(page, dialog) {
  await page.waitForFunction((id) => !document.getElementById(id).open, dialog, { timeout: 3000 });
}

const LIT = 'rgba(255, 255, 255, 0.1)';
const UNLIT = 'rgba(0, 0, 0, 0)';

test('the display dialog lists the displays with the stored one checked, and choosing one stores it and sends nothing', async () => {
  await harness.sim.setState({ displays: ['Living Room TV', '<i>Projector</i>'] });
  const page = await harness.open({ display: 'Living Room TV' });
  await headerIcon(page, 'tv_displays').click();
  await page.waitForFunction(() => displaySelectDialog.open);
  assert.deepEqual(await options(page, 'display-select-dialog-form'), [
    { input: 'radio', name: 'display', id: 'display_Living Room TV', value: 'Living Room TV', checked: true },
    { label: 'Living Room TV', for: 'display_Living Room TV', lit: LIT },
    { input: 'radio', name: 'display', id: 'display_<i>Projector</i>', value: '<i>Projector</i>', checked: false },
    { label: '<i>Projector</i>', for: 'display_<i>Projector</i>', lit: UNLIT },
  ]);
  // The label of a name with spaces and markup still works its radio.
  await page.locator('#display-select-dialog-form label').nth(1).click();
  assert.equal(await stored(page, 'display'), '<i>Projector</i>');
  await waitClosed(page, 'display-select-dialog');
  await delay(200);
  assert.deepEqual(await harness.sim.log(), [], 'the display dialog sends nothing');
  await page.context().close();
});

test('the display dialog\'s close span stores whatever the form holds', async () => {
  const cases = [
    { name: 'the stored display is listed', displays: ['TV', 'Projector'], stored: 'Projector', checked: 'Projector', want: 'Projector' },
    { name: 'the stored display is gone', displays: ['TV', 'Projector'], stored: 'Monitor', checked: null, want: '' },
    { name: 'nothing stored, two displays', displays: ['TV', 'Projector'], stored: undefined, checked: null, want: '' },
    { name: 'nothing stored, one display', displays: ['TV'], stored: undefined, checked: null, want: 'TV' },
    { name: 'one display, another stored', displays: ['TV'], stored: 'Projector', checked: null, want: 'TV' },
    { name: 'no displays', displays: [], stored: 'Projector', checked: null, want: 'Projector' },
    { name: 'no displays, nothing stored', displays: [], stored: undefined, checked: null, want: null },
  ];
  for (const c of cases) {
    await harness.sim.setState({ displays: c.displays });
    const page = await harness.open({ display: c.stored });
    await headerIcon(page, 'tv_displays').click();
    await page.waitForFunction(() => displaySelectDialog.open);
    const checked = await page.evaluate(() => document.querySelector('#display-select-dialog-form input:checked')?.value ?? null);
    assert.equal(checked, c.checked, `${c.name}: pre-checked`);
    assert.equal(await page.locator('#display-select-dialog-form input').count(), c.displays.length, c.name);
    await page.click('#display-select-dialog .close');
    await waitClosed(page, 'display-select-dialog');
    assert.equal(await stored(page, 'display'), c.want, `${c.name}: stored`);
    await page.context().close();
  }
});

test('the audio sink dialog checks the stored sink by description; choosing or the close span stores and sends it', async () => {
  await harness.sim.setState({ sinks: SINKS });
  const page = await harness.open({ audioSink: 'HDMI <Audio>' });
  await headerIcon(page, 'speaker_group').click();
  await page.waitForFunction(() => audioSinkSelectDialog.open);
  assert.deepEqual(await options(page, 'audio-sink-select-dialog-form'), [
    { input: 'radio', name: 'audiosink', id: 'audiosink_0', value: 'Built-in Audio', checked: false },
    { label: 'Built-in Audio', for: 'audiosink_0', lit: UNLIT },
    { input: 'radio', name: 'audiosink', id: 'audiosink_1', value: 'HDMI <Audio>', checked: true },
    { label: 'HDMI <Audio>', for: 'audiosink_1', lit: LIT },
    { input: 'radio', name: 'audiosink', id: 'audiosink_2', value: 'USB Headset', checked: false },
    { label: 'USB Headset', for: 'audiosink_2', lit: UNLIT },
  ]);
  // The close span re-sends the remembered choice.
  await page.click('#audio-sink-select-dialog .close');
  await waitClosed(page, 'audio-sink-select-dialog');
  assert.deepEqual((await harness.sim.waitForCommands(1)).map((e) => [e.path, e.body]), [['/audio/change/', { sink: 'HDMI <Audio>' }]]);

  await harness.sim.clearLog();
  await headerIcon(page, 'speaker_group').click();
  await page.waitForFunction(() => audioSinkSelectDialog.open);
  await page.click('label[for="audiosink_2"]');
  await waitClosed(page, 'audio-sink-select-dialog');
  assert.deepEqual((await harness.sim.waitForCommands(1)).map((e) => [e.path, e.body]), [['/audio/change/', { sink: 'USB Headset' }]]);
  assert.equal(await stored(page, 'audio-sink'), 'USB Headset');
  // Clicking the option already checked fires no change: nothing is sent, the dialog stays.
  await harness.sim.clearLog();
  await headerIcon(page, 'speaker_group').click();
  await page.waitForFunction(() => audioSinkSelectDialog.open);
  await page.click('label[for="audiosink_2"]');
  await delay(300);
  assert.equal(await isOpen(page, 'audio-sink-select-dialog'), true);
  assert.deepEqual(await harness.sim.log(), []);
  await page.context().close();
});

test('a select dialog stays open 100 ms after a choice; choices within that time are all stored and sent', async () => {
  await harness.sim.setState({ sinks: SINKS });
  const page = await harness.open({ clock: true });
  await headerIcon(page, 'speaker_group').click();
  await page.waitForFunction(() => audioSinkSelectDialog.open);
  await page.click('label[for="audiosink_0"]');
  await page.clock.runFor(50);
  await page.click('label[for="audiosink_2"]');
  assert.equal(await isOpen(page, 'audio-sink-select-dialog'), true);
  await page.clock.runFor(49);
  assert.equal(await isOpen(page, 'audio-sink-select-dialog'), true, 'open until 100 ms after the first choice');
  await page.clock.runFor(1);
  assert.equal(await isOpen(page, 'audio-sink-select-dialog'), false, 'closed 100 ms after the first choice');
  const log = await harness.sim.waitForCommands(2);
  assert.deepEqual(log.map((e) => e.body), [{ sink: 'Built-in Audio' }, { sink: 'USB Headset' }]);
  assert.equal(await stored(page, 'audio-sink'), 'USB Headset');
  await page.context().close();
});

test('the new-video dialog opens with an empty field and sends the link as typed, or nothing', async () => {
  await harness.sim.setState({});
  const page = await harness.open({ display: 'TV' });
  const cases = [
    { button: 'Open video', typed: 'https://example.org/a.mp4', want: [['/video/open/', { link: 'https://example.org/a.mp4', display: 'TV' }]] },
    { button: 'Open video in background', typed: 'https://example.org/b.mp4', want: [['/video/open/hide/', { link: 'https://example.org/b.mp4' }]] },
    { button: 'Open video', typed: '', want: [['/video/open/', { link: '', display: 'TV' }]] },
    { button: 'Open video', typed: '  not a url  ', want: [['/video/open/', { link: '  not a url  ', display: 'TV' }]] },
    { button: 'close span', typed: 'https://example.org/c.mp4', want: [] },
  ];
  for (const c of cases) {
    await harness.sim.clearLog();
    await headerIcon(page, 'open_in_new').click();
    const opened = await page.evaluate(() => ({ open: openNewVideoDialog.open, field: document.getElementById('open-new-video-dialog-link').value, focus: document.activeElement.id }));
    assert.deepEqual(opened, { open: true, field: '', focus: 'open-new-video-dialog-link' }, `${c.button}: on opening`);
    await page.keyboard.type(c.typed);
    if (c.button === 'close span') await page.click('#open-new-video-dialog .close');
    else await page.getByRole('button', { name: c.button, exact: true }).click();
    assert.equal(await isOpen(page, 'open-new-video-dialog'), false, `${c.button}: closes at once`);
    if (c.want.length > 0) await harness.sim.waitForCommands(c.want.length);
    else await delay(300);
    assert.deepEqual((await harness.sim.log()).map((e) => [e.path, e.body]), c.want, `${c.button} with ${JSON.stringify(c.typed)}`);
  }
  await page.context().close();
});

test('Enter in the URL field submits the form the browser\'s way: the page reloads with the link, nothing opens', async () => {
  await harness.sim.setState({});
  const page = await harness.open();
  await headerIcon(page, 'open_in_new').click();
  await page.keyboard.type('https://example.org/v.mp4');
  await Promise.all([page.waitForURL(/\?link=/), page.keyboard.press('Enter')]);
  assert.equal(new URL(page.url()).searchParams.get('link'), 'https://example.org/v.mp4');
  await page.waitForFunction(() => document.readyState === 'complete');
  await delay(300);
  assert.deepEqual(await harness.sim.log(), []);
  await page.context().close();
});

test('the close-video dialog closes the asked video on "Close" and nothing on every other way out', async () => {
  const cases = [
    { way: 'Close', want: [['/video/close/', { id: 'b' }]], cards: 1 },
    { way: 'Cancel', want: [], cards: 2 },
    { way: 'close span', want: [], cards: 2 },
    { way: 'Escape', want: [], cards: 2 },
  ];
  for (const c of cases) {
    await harness.sim.setState({ videos: [record('a'), record('b', { title: '<script>b</script>' })] });
    const page = await harness.open({ display: 'TV' });
    await page.waitForFunction(() => videoContainer.children.length === 2);
    await page.locator('.video-item').nth(1).locator('.video-close').click();
    const opened = await page.evaluate(() => ({
      open: closeVideoDialog.open,
      title: document.getElementById('close-video-dialog-title').textContent,
      focus: document.activeElement.textContent,
    }));
    assert.deepEqual(opened, { open: true, title: '<script>b</script>', focus: 'Close' }, c.way);
    if (c.way === 'Escape') await page.keyboard.press('Escape');
    else if (c.way === 'close span') await page.click('#close-video-dialog .close');
    else await page.getByRole('button', { name: c.way, exact: true }).click();
    assert.equal(await isOpen(page, 'close-video-dialog'), false, `${c.way}: closes at once`);
    if (c.want.length > 0) await harness.sim.waitForCommands(c.want.length);
    else await delay(300);
    assert.deepEqual((await harness.sim.log()).map((e) => [e.path, e.body]), c.want, c.way);
    // The command's refresh takes the closed video's card away.
    await page.waitForFunction((n) => videoContainer.children.length === n, c.cards, { timeout: 3000 });
    assert.equal(await page.evaluate(() => closeVideoDialogID), 'b', `${c.way}: the asked id is kept`);
    await page.context().close();
  }
});

test('a list that cannot be fetched keeps its dialog closed and its options as they were', async () => {
  await harness.sim.setState({ displays: ['TV', 'Projector'], sinks: SINKS });
  // The clock stands still, so no refresh takes the failure meant for the dialog's list.
  const page = await harness.open({ display: 'TV', clock: true });
  const cases = [
    { icon: 'tv_displays', dialog: 'display-select-dialog', form: 'display-select-dialog-form' },
    { icon: 'speaker_group', dialog: 'audio-sink-select-dialog', form: 'audio-sink-select-dialog-form' },
  ];
  for (const c of cases) {
    await headerIcon(page, c.icon).click();
    await page.waitForFunction((id) => document.getElementById(id).open, c.dialog);
    const before = await options(page, c.form);
    await page.click(`#${c.dialog} .close`);
    await page.clock.runFor(100);
    await waitClosed(page, c.dialog);

    await harness.sim.fail(1, 'error');
    await harness.sim.setState({ displays: ['Other'], sinks: [] });
    await harness.sim.clearLog();
    await headerIcon(page, c.icon).click();
    await harness.sim.waitForLog((log) => log.some((e) => e.method === 'GET' && e.path !== '/video/list/'), `the list for ${c.dialog}`);
    await delay(300);
    assert.equal(await isOpen(page, c.dialog), false, c.dialog);
    assert.deepEqual(await options(page, c.form), before, c.dialog);
    await harness.sim.setState({ displays: ['TV', 'Projector'], sinks: SINKS });
  }
  await page.context().close();
});
