// Cross-origin protection in Chromium: the control page served by the server drives the player,
// while a page of another origin (another port on loopback, or another site) cannot, though its
// requests that change nothing still reach the player service.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { record } = require('./harness');
const { harnessForThisFile } = require('./file_fixture');

const harness = harnessForThisFile();
let elsewhere;
before(async () => {
  elsewhere = await startElsewhere();
});
after(async () => {
  await new Promise((resolve) => (elsewhere ? elsewhere.close(resolve) : resolve()));
});

// Another web site's page on a port of its own: a form that posts a command to the server in a
// frame (as a page would hide it from its visitor), and nothing else. ?server= names the server.
function startElsewhere() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://elsewhere');
    const target = new URL('/api/video/pause/', url.searchParams.get('server') || 'http://127.0.0.1:1/');
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>elsewhere</title>
<iframe name="sink"></iframe>
<form id="command" method="POST" enctype="text/plain" target="sink" action="${target.href}">
<input type="hidden" name='{"id":"v1","x":"' value='"}'>
</form>`);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const isVideoList = (entry) => entry.method === 'GET' && entry.path === '/video/list/';

test('the page served by the server drives the player service', async () => {
  await harness.sim.setState({ videos: [record('v1')] });
  const page = await harness.open({ clock: true });
  await page.evaluate(() => pauseVideo('v1'));
  const [command] = await harness.sim.waitForCommands(1);
  assert.equal(command.path, '/video/pause/');
  assert.deepEqual(command.body, { id: 'v1' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

for (const host of ['127.0.0.1', 'localhost']) {
  test(`a page from ${host} on another port cannot send the player a command, only read from it`, async () => {
    await harness.sim.setState({ videos: [record('v1')] });
    await harness.sim.clearLog();
    const context = await harness.browser.newContext();
    const page = await context.newPage();
    const pageURL = `http://${host}:${elsewhere.address().port}/?server=${encodeURIComponent(harness.url)}`;
    await page.goto(pageURL, { waitUntil: 'load' });
    const command = new URL('api/video/pause/', harness.url).href;

    // A form post, as a page submits it without script: the frame gets the refusal.
    const [answer] = await Promise.all([
      page.waitForResponse((response) => response.url() === command),
      page.evaluate(() => document.getElementById('command').submit()),
    ]);
    assert.equal(answer.status(), 403);
    assert.equal(await answer.text(), 'cross-origin request refused\n');

    // A script's "simple" request, which the browser sends without asking anyone: it settles
    // with an opaque answer the page cannot read.
    const type = await page.evaluate((url) => fetch(url, { method: 'POST', mode: 'no-cors', body: '{"id":"v1"}' })
      .then((response) => response.type), command);
    assert.equal(type, 'opaque');

    // A request that changes nothing still reaches the player service. It leaves after both
    // commands were answered, so once it shows in the log, so would they have.
    await page.evaluate((url) => fetch(url, { mode: 'no-cors' }), new URL('api/video/list/', harness.url).href);
    const log = await harness.sim.waitForLog((entries) => entries.some(isVideoList), 'the list request');
    assert.deepEqual(log.filter((e) => !isVideoList(e)), [], 'the player service saw a command');
    await context.close();
  });
}
