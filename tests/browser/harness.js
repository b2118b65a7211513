// Shared set-up of the browser tests: the player service simulator, the built server and one headless Chromium.
//
// Each test file starts its own simulator on 127.0.0.1:30124 (the port is fixed by the
// server's BaseURL, hence the CTest resource lock), one server on a free loopback port
// and one browser; every test gets a fresh context, so localStorage starts empty.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SIM_HOST = '127.0.0.1';
const SIM_PORT = 30124;
const START_LIMIT_MS = 15000;
const PORT_WAIT_MS = 60000;

// The flags keep Chromium off the network: only loopback names resolve.
const CHROMIUM_ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through CTest, or set it to the built binary`);
  return value;
}

function findOnPath(program, debianPackage = program) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error(`${program} was not found on PATH (Debian: apt-get install ${debianPackage})`);
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves once the child has exited; at once when it already has.
function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

// Whatever this harness started still runs when the test process ends early (an
// uncaught error): end it then, so that no simulator is left holding the port.
const started = new Set();
process.on('exit', () => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

function track(child) {
  started.add(child);
  child.once('exit', () => started.delete(child));
  return child;
}

// Ends a process this harness started, by its PID, and waits for it.
async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([exited(child).then(() => true), delay(5000).then(() => false)]);
  if (!done) {
    child.kill('SIGKILL');
    await exited(child);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the simulator; the port may be held for a while by something outside this test
// run (a demo, a benchmark), so a refused bind is retried for a bounded time.
async function startSimulator(empty) {
  const deadline = Date.now() + PORT_WAIT_MS;
  let told = false;
  for (;;) {
    try {
      return await startSimulatorOnce(empty);
    } catch (error) {
      if (!error.portInUse || Date.now() > deadline) throw error;
      if (!told) console.error(`port ${SIM_PORT} is in use by another program; waiting up to ${PORT_WAIT_MS / 1000} s`);
      told = true;
      await delay(500);
    }
  }
}

// Starts the simulator and waits for its "player-sim listening on" line.
function startSimulatorOnce(empty) {
  const binary = requireEnv('PLAYER_SIM_BINARY');
  const args = ['--address', SIM_HOST, '--port', String(SIM_PORT)];
  if (empty) args.push('--empty');
  const child = track(spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  return new Promise((resolve, reject) => {
    let output = '';
    let errors = '';
    child.stderr.on('data', (chunk) => {
      errors += chunk;
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`player-sim did not report listening within ${START_LIMIT_MS} ms; output: ${output}`));
    }, START_LIMIT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('player-sim listening on')) {
        clearTimeout(timer);
        child.stdout.resume();
        resolve(child);
      }
    });
    // "close" rather than "exit": by then the child's standard error has been read.
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      const error = new Error(`player-sim exited (${code ?? signal}) before listening: ${errors.trim() || output}`);
      error.portInUse = errors.includes('Address already in use');
      reject(error);
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

// Starts the server on a free loopback port and waits until it answers.
async function startServer() {
  const binary = requireEnv('QUORREL_BINARY');
  const port = await freePort();
  const child = track(spawn(binary, ['-i', '127.0.0.1', '-p', String(port)], { stdio: ['ignore', 'inherit', 'inherit'] }));
  const url = `http://127.0.0.1:${port}/`;
  const deadline = Date.now() + START_LIMIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`quorrel exited (${child.exitCode ?? child.signalCode}) before serving ${url}`);
    }
    try {
      const response = await fetch(url);
      await response.arrayBuffer();
      if (response.ok) return { child, url };
    } catch {
      // not listening yet
    }
    await delay(50);
  }
  await stopProcess(child);
  throw new Error(`quorrel did not answer at ${url} within ${START_LIMIT_MS} ms`);
}

// The simulator's control interface under /_sim/.
class Simulator {
  constructor(child) {
    this.child = child;
    this.base = `http://${SIM_HOST}:${SIM_PORT}/_sim/`;
  }

  async call(method, what, body) {
    const response = await fetch(this.base + what, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} /_sim/${what} answered ${response.status}: ${text}`);
    return JSON.parse(text);
  }

  // Replaces the state; frozen unless told otherwise, so records are listed verbatim.
  setState(state) {
    return this.call('PUT', 'state', { frozen: true, videos: [], displays: [], sinks: [], ...state });
  }

  getState() {
    return this.call('GET', 'state');
  }

  // The commands received, in order; with lists, the list requests as well.
  log({ lists = false } = {}) {
    return this.call('GET', lists ? 'log?all=1' : 'log');
  }

  clearLog() {
    return this.call('DELETE', 'log');
  }

  // The next count list answers fail: 500 with an empty body, or held back until release.
  fail(count, mode = 'error') {
    return this.call('POST', 'fail', { count, mode });
  }

  release() {
    return this.call('POST', 'release');
  }

  // Waits until the command log holds at least count entries, and returns it.
  async waitForCommands(count, { timeout = 5000 } = {}) {
    const deadline = Date.now() + timeout;
    let entries = [];
    while (Date.now() < deadline) {
      entries = await this.log();
      if (entries.length >= count) return entries;
      await delay(25);
    }
    throw new Error(`expected ${count} commands within ${timeout} ms, got ${JSON.stringify(entries)}`);
  }

  // Waits until the log, lists included, satisfies predicate, and returns it.
  async waitForLog(predicate, what, { timeout = 5000 } = {}) {
    const deadline = Date.now() + timeout;
    let entries = [];
    while (Date.now() < deadline) {
      entries = await this.log({ lists: true });
      if (predicate(entries)) return entries;
      await delay(25);
    }
    throw new Error(`the simulator's log never showed ${what} within ${timeout} ms: ${JSON.stringify(entries)}`);
  }
}

function isLoopback(url) {
  return ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname) && ['http:', 'ws:'].includes(url.protocol);
}

// One simulator, one server and one browser for a test file. The simulator starts
// without videos unless empty is false (its demo state, for the screenshots).
// A test file takes one through file_fixture.js; start() is for a program of its own.
class Harness {
  static async start(options) {
    const harness = new Harness(options);
    try {
      await harness.launch();
    } catch (error) {
      await harness.stop();
      throw error;
    }
    return harness;
  }

  constructor({ empty = true } = {}) {
    this.empty = empty;
  }

  // Starts what stop() ends, which it also ends when a start fails part way.
  async launch() {
    this.simulator = new Simulator(await startSimulator(this.empty));
    const server = await startServer();
    this.server = server.child;
    this.url = server.url;
    this.browser = await chromium.launch({
      executablePath: findOnPath('chromium'),
      headless: true,
      args: CHROMIUM_ARGS,
    });
  }

  get sim() {
    return this.simulator;
  }

  async stop() {
    if (this.browser) await this.browser.close();
    await stopProcess(this.server);
    if (this.simulator) await stopProcess(this.simulator.child);
  }

  // Opens the control page in a fresh context and waits for its load event.
  //   display: the current display stored before the page starts (undefined: none);
  //   clock:   fake the page's timers, so that refreshes run only when a test says so
  //            (page.clock.runFor) or calls updateUI itself; open then also waits until
  //            the first refresh's list request has reached the simulator;
  //   viewport, fontRoute: the window size, and how the icon font's request is answered
  //            ('empty', 'abort', or { css, font } for a local copy of the font).
  async open({ display, audioSink, clock = false, viewport = { width: 1280, height: 800 }, fontRoute = 'empty' } = {}) {
    const context = await this.browser.newContext({ viewport });
    // Nothing leaves the machine: the icon font's stylesheet gets an empty answer (or
    // fails, for the test of a missing font), so that the load event is not held up.
    // An object { css, font } serves a local copy of the font instead (screenshots only).
    await context.route((url) => !isLoopback(url), (route) => {
      if (fontRoute === 'abort') return route.abort();
      if (typeof fontRoute === 'object') {
        if (route.request().url().endsWith('.woff2')) return route.fulfill({ path: fontRoute.font });
        return route.fulfill({ status: 200, contentType: 'text/css', body: fontRoute.css });
      }
      return route.fulfill({ status: 200, contentType: 'text/css', body: '' });
    });
    const storage = {};
    if (display !== undefined) storage.display = display;
    if (audioSink !== undefined) storage['audio-sink'] = audioSink;
    if (Object.keys(storage).length > 0) {
      // Only on the first load of the context, so a page's own writes survive a reload.
      await context.addInitScript((items) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
      }, storage);
    }
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(error));
    if (clock) {
      // Paused before the page exists: no timer fires until a test runs the clock.
      const now = Date.now();
      await page.clock.install({ time: now });
      await page.clock.pauseAt(now + 1);
    }
    // Each page starts with an empty command log of its own.
    await this.sim.clearLog();
    await page.goto(this.url, { waitUntil: 'load' });
    if (clock) {
      // The first refresh starts at load; its list request is on its way already.
      await this.sim.waitForLog((log) => log.some((e) => e.method === 'GET' && e.path === '/video/list/'), 'the first refresh');
    }
    return page;
  }
}

// Waits until the card area holds count cards.
async function waitForCards(page, count, timeout = 5000) {
  await page.waitForFunction((n) => document.querySelectorAll('#video-container > .video-item').length === n,
    count, { timeout });
}

// Waits until every card's picture has loaded, so that the cards have their height.
async function waitForImages(page, timeout = 5000) {
  await page.waitForFunction(() => [...document.querySelectorAll('.video-image')].every((img) => img.complete && img.naturalHeight > 0),
    undefined, { timeout });
}

// A video record as the player service sends it.
function record(id, fields = {}) {
  return {
    id,
    display: null,
    title: `Video ${id}`,
    progress: 10,
    duration: 100,
    buffered: 40,
    volume: 50,
    paused: false,
    metadata: { thumbnail: thumbnail(String(id)) },
    ...fields,
  };
}

// A small SVG picture as a data: URL, which the browser loads without any host.
function thumbnail(label, colour = '#2a6f97') {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180">` +
    `<rect width="320" height="180" fill="${colour}"/>` +
    `<text x="160" y="100" font-size="40" text-anchor="middle" fill="white">${label}</text></svg>`;
  return 'data:image/svg+xml,' + encodeURIComponent(svg);
}

module.exports = { Harness, record, thumbnail, waitForCards, waitForImages, delay };
// What the engines' drivers (engines.js) build on.
Object.assign(module.exports, {
  CHROMIUM_ARGS, Simulator, startSimulator, startServer, stopProcess, track, freePort, findOnPath, isLoopback,
});
