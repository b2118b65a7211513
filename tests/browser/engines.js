// The three browser engines behind one small page interface, for the checks that every engine runs
// (engine_checks.js): Debian's Chromium through playwright-core, Firefox ESR through puppeteer-core
// over WebDriver BiDi, and WebKitGTK through selenium-webdriver and WebKitWebDriver under Xvfb.
//
// No engine reaches past the machine: Chromium maps every name but loopback away, and Firefox and
// WebKit send everything but loopback to a local proxy (Outside) that refuses it, so that neither
// resolves a name. The icon font's service is thus out of reach, as on a LAN without internet;
// Outside serves a local copy of the font for the checks that need it.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');
const puppeteer = require('puppeteer-core');
const { Builder, Key, Origin } = require('selenium-webdriver');
const {
  CHROMIUM_ARGS, startSimulator, startServer, stopProcess, track, freePort, findOnPath, isLoopback, Simulator, delay,
} = require('./harness');


const FONT_DIR = path.dirname(require.resolve('material-symbols/outlined.css'));

// host:port of an absolute URL, the port spelled out, as a CONNECT request names its target.
function hostAndPort(url) {
  const { hostname, port, protocol } = new URL(url);
  return `${hostname}:${port || (protocol === 'https:' ? 443 : 80)}`;
}

// Stands in for everything outside the machine: answers whatever a browser sends it as a proxy
// with a refusal, and serves the icon font's stylesheet and font file at its own paths.
class Outside {
  static async start() {
    const outside = new Outside();
    // The hosts that a browser tried to reach through the proxy, in order.
    outside.asked = [];
    const css = fs.readFileSync(path.join(FONT_DIR, 'outlined.css'), 'utf8');
    const font = fs.readFileSync(path.join(FONT_DIR, 'material-symbols-outlined.woff2'));
    outside.server = http.createServer((request, response) => {
      if (request.url === '/icon-font.css') {
        response.writeHead(200, { 'Content-Type': 'text/css' }).end(css);
      } else if (request.url === '/material-symbols-outlined.woff2') {
        // Fonts load across origins only when their server allows it, as the font's service does.
        response.writeHead(200, { 'Content-Type': 'font/woff2', 'Access-Control-Allow-Origin': '*' }).end(font);
      } else if (request.url.startsWith('http:')) {
        // An absolute URL: a request meant for another host.
        outside.asked.push(hostAndPort(request.url));
        response.writeHead(403).end();
      } else {
        response.writeHead(404).end();
      }
    });
    outside.server.on('connect', (request, socket) => {
      outside.asked.push(request.url);
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    });
    await new Promise((resolve) => outside.server.listen(0, '127.0.0.1', resolve));
    outside.address = `127.0.0.1:${outside.server.address().port}`;
    return outside;
  }

  get fontCSS() {
    return `http://${this.address}/icon-font.css`;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// Firefox's own connections (updates, telemetry, safe browsing, captive portal and connectivity
// probes, remote settings, prefetching) are switched off; what is left goes to the proxy.
function firefoxPrefs(proxy) {
  const [host, port] = proxy.split(':');
  return {
    'network.proxy.type': 1,
    'network.proxy.http': host,
    'network.proxy.http_port': Number(port),
    'network.proxy.ssl': host,
    'network.proxy.ssl_port': Number(port),
    'network.proxy.socks_remote_dns': true,
    'network.proxy.no_proxies_on': 'localhost, 127.0.0.1',
    'network.proxy.allow_hijacking_localhost': false,
    'network.trr.mode': 5,
    'network.dns.disablePrefetch': true,
    'network.dns.disablePrefetchFromHTTPS': true,
    'network.prefetch-next': false,
    'network.predictor.enabled': false,
    'network.http.speculative-parallel-limit': 0,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'app.update.enabled': false,
    'app.update.auto': false,
    'app.normandy.enabled': false,
    'extensions.update.enabled': false,
    'extensions.getAddons.cache.enabled': false,
    'toolkit.telemetry.enabled': false,
    'toolkit.telemetry.unified': false,
    'datareporting.healthreport.uploadEnabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'browser.safebrowsing.downloads.enabled': false,
    'browser.region.network.url': '',
    'geo.provider.network.url': '',
    // Honoured only with MOZ_REMOTE_SETTINGS_DEVTOOLS set: a server of ours that has nothing.
    'services.settings.server': `http://${proxy}/remote-settings/v1`,
  };
}

// A page of any engine. Coordinates are CSS pixels in the viewport.
//   evaluate(fn, arg): runs fn(arg) in the page and resolves to its (JSON) result;
//   mouse / touch: down(x, y), move(x, y), up(); touch is null where the driver sends none;
//   key(name): 'Escape'; resize(width, height); nextFrames(); close().
class Page {
  async waitFor(fn, arg, what, timeout = 5000) {
    const deadline = Date.now() + timeout;
    let last;
    while (Date.now() < deadline) {
      last = await this.evaluate(fn, arg);
      if (last) return last;
      await delay(25);
    }
    throw new Error(`${this.engine}: never saw ${what} within ${timeout} ms (last: ${JSON.stringify(last)})`);
  }

  // The viewport box of the first element the selector finds.
  box(selector) {
    return this.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }, selector);
  }

  async click(selector) {
    const b = await this.box(selector);
    await this.mouse.down(b.x + b.width / 2, b.y + b.height / 2);
    await this.mouse.up();
  }

  // Resolves once the page has painted two more frames: input and its effects have settled.
  nextFrames() {
    return this.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }

  // Script errors from the load event on: uncaught exceptions and unhandled rejections.
  watchErrors() {
    return this.evaluate(() => {
      window.seenErrors = [];
      window.addEventListener('error', (event) => window.seenErrors.push(String(event.message)));
      window.addEventListener('unhandledrejection', (event) => window.seenErrors.push(String(event.reason)));
      return true;
    });
  }

  errors() {
    return this.evaluate(() => window.seenErrors);
  }
}

// A page of playwright-core (Chromium) or puppeteer-core (Firefox), whose pages answer
// these calls alike; the engine gives the rest:
//   touch: the finger's down, move and up; resize(width, height); close().
class LibraryPage extends Page {
  constructor(engine, page, { touch, resize, close }) {
    super();
    this.engine = engine;
    this.page = page;
    this.touch = touch;
    this.resize = resize;
    this.close = close;
    this.mouse = {
      down: async (x, y) => {
        await page.mouse.move(x, y);
        await page.mouse.down();
      },
      move: (x, y) => page.mouse.move(x, y),
      up: () => page.mouse.up(),
    };
  }

  goto(url) {
    return this.page.goto(url, { waitUntil: 'load' });
  }

  evaluate(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  key(name) {
    return this.page.keyboard.press(name);
  }

  // A PNG of the viewport's rectangle { x, y, width, height }.
  async shot(clip) {
    return Buffer.from(await this.page.screenshot({ clip }));
  }
}

// Real touch input in Chromium: playwright has taps only, the DevTools protocol the whole gesture.
async function chromiumTouch(page) {
  const cdp = await page.context().newCDPSession(page);
  const send = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
  return {
    down: (x, y) => send('touchStart', [{ x, y }]),
    move: (x, y) => send('touchMove', [{ x, y }]),
    up: () => send('touchEnd', []),
  };
}

// WebKitWebDriver turns touch actions into mouse events, so WebKit gets mouse input only.
class WebKitPage extends Page {
  constructor(driver) {
    super();
    this.engine = 'webkit';
    this.driver = driver;
    this.touch = null;
    // The button stays pressed between one perform and the next; WebDriver wants whole pixels.
    const at = (x, y) => ({ x: Math.round(x), y: Math.round(y), origin: Origin.VIEWPORT });
    this.mouse = {
      down: (x, y) => driver.actions({ async: true }).move(at(x, y)).press().perform(),
      move: (x, y) => driver.actions({ async: true }).move(at(x, y)).perform(),
      up: () => driver.actions({ async: true }).release().perform(),
    };
  }

  goto(url) {
    return this.driver.get(url);
  }

  evaluate(fn, arg) {
    return this.driver.executeScript(`return (${fn}).apply(null, arguments);`, arg);
  }

  key(name) {
    return this.driver.actions({ async: true }).sendKeys(Key[name.toUpperCase()]).perform();
  }

  async resize(width, height) {
    await this.driver.manage().window().setRect({ width, height });
    await this.waitFor((w) => window.innerWidth === w, width, `a window ${width} px wide`);
  }

  nextFrames() {
    return this.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
  }

  // The one window stays for the next page, which starts from a blank one.
  async close() {
    await this.driver.get('about:blank');
  }
}

// The X displays tried, clear of the low numbers that a desktop session and servers that pick
// their own number take.
const FIRST_DISPLAY = 20;
const DISPLAYS_TRIED = 100;

// Starts Xvfb on a display that no other X server on the machine holds, and resolves to it.
// Xvfb left to pick its number (-displayfd) looks for one whose abstract socket is free, and
// each network namespace has abstract sockets of its own: every test run in a namespace of its
// own took :0, and the runs shared what is named after the number. The keymap each server
// compiles at its start (/var/lib/xkb/server-0.xkm) was read by one while another wrote it, and
// that one exited; and an X client that finds no abstract socket of its display connects through
// /tmp/.X11-unix/X<n>, which every namespace shares: to another run's server, which takes the
// browser down with it when that run ends. Given the number, Xvfb takes the machine-wide
// /tmp/.X<n>-lock or refuses.
async function startXvfb() {
  for (let number = FIRST_DISPLAY; number < FIRST_DISPLAY + DISPLAYS_TRIED; number++) {
    const xvfb = await startXvfbOn(number);
    if (xvfb) return xvfb;
  }
  throw new Error(`every X display from :${FIRST_DISPLAY} to :${FIRST_DISPLAY + DISPLAYS_TRIED - 1} is held`);
}

// Resolves once this Xvfb holds the display's lock and listens on its socket, or to null when
// another server holds the display. No reset when a client leaves: the probe of the socket is
// no client to reset for.
async function startXvfbOn(number) {
  const child = track(spawn('Xvfb', [`:${number}`, '-nolisten', 'tcp', '-noreset', '-screen', '0', '1600x1200x24'],
    { stdio: ['ignore', 'ignore', 'pipe'] }));
  let errors = '';
  let ended = false;
  child.stderr.on('data', (chunk) => { errors += chunk; });
  // "close" rather than "exit": by then its standard error has been read.
  child.once('close', () => { ended = true; });
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (ended) {
      if (errors.includes('Server is already active')) return null;
      throw new Error(`Xvfb :${number} exited (${child.exitCode ?? child.signalCode}) before it listened: ${errors}`);
    }
    // Until the lock names this server, the socket may be another's.
    if (lockHolder(number) === child.pid && await accepts(`/tmp/.X11-unix/X${number}`)) {
      return { child, display: `:${number}` };
    }
    await delay(50);
  }
  await stopProcess(child);
  throw new Error(`Xvfb :${number} did not listen within 10 s: ${errors}`);
}

// The process id in the display's lock file, or undefined while there is none.
function lockHolder(number) {
  try {
    return Number.parseInt(fs.readFileSync(`/tmp/.X${number}-lock`, 'utf8'), 10);
  } catch {
    return undefined;
  }
}

// Whether something listens on the Unix socket.
function accepts(socketPath) {
  return new Promise((resolve) => {
    const socket = net.connect(socketPath);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Starts WebKitWebDriver on a free port and waits until it answers.
async function startWebKitDriver(display) {
  const port = await freePort();
  const child = track(spawn(findOnPath('WebKitWebDriver', 'webkit2gtk-driver'), [`--port=${port}`],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'inherit'] }));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    try {
      await (await fetch(`${url}/status`)).arrayBuffer();
      return { child, url };
    } catch {
      await delay(50);
    }
  }
  await stopProcess(child);
  throw new Error(`WebKitWebDriver did not answer at ${url}`);
}

// One simulator, one server, the stand-in for the outside and one browser of the named engine.
// A test file takes one through file_fixture.js, a test of its own through start().
class Engine {
  static async start(name, options) {
    const engine = new Engine(name, options);
    try {
      await engine.launch();
    } catch (error) {
      await engine.stop();
      throw error;
    }
    return engine;
  }

  // forcedColors: the page in forced colours (Chromium emulates them, Firefox is told to force
  // the user's colours); WebKitGTK has no such mode.
  constructor(name, { forcedColors = false } = {}) {
    this.name = name;
    this.forcedColors = forcedColors;
  }

  // Starts what stop() ends, which it also ends when a start fails part way.
  async launch() {
    this.simulator = new Simulator(await startSimulator(true));
    const server = await startServer();
    this.server = server.child;
    this.url = server.url;
    this.outside = await Outside.start();
    await this[`launch_${this.name}`]();
  }

  get sim() {
    return this.simulator;
  }

  async launch_chromium() {
    this.browser = await chromium.launch({ executablePath: findOnPath('chromium'), headless: true, args: CHROMIUM_ARGS });
    this.newPage = async (viewport) => {
      const context = await this.browser.newContext({ viewport, forcedColors: this.forcedColors ? 'active' : 'none' });
      // The font's service gets a refusal, as where it cannot be reached.
      await context.route((url) => !isLoopback(url), (route) => {
        this.outside.asked.push(hostAndPort(route.request().url()));
        return route.abort();
      });
      const page = await context.newPage();
      return new LibraryPage('chromium', page, {
        touch: await chromiumTouch(page),
        resize: (width, height) => page.setViewportSize({ width, height }),
        close: () => context.close(),
      });
    };
  }

  async launch_firefox() {
    this.browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: findOnPath('firefox-esr'),
      headless: true,
      extraPrefsFirefox: {
        ...firefoxPrefs(this.outside.address),
        // 2: the user's colours always, as a high-contrast theme asks.
        ...(this.forcedColors ? { 'browser.display.document_color_use': 2 } : {}),
      },
      env: { ...process.env, MOZ_REMOTE_SETTINGS_DEVTOOLS: '1' },
    });
    this.newPage = async (viewport) => {
      const context = await this.browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport(viewport);
      const touchscreen = page.touchscreen;
      return new LibraryPage('firefox', page, {
        touch: { down: (x, y) => touchscreen.touchStart(x, y), move: (x, y) => touchscreen.touchMove(x, y), up: () => touchscreen.touchEnd() },
        resize: (width, height) => page.setViewport({ width, height }),
        close: () => context.close(),
      });
    };
  }

  async launch_webkit() {
    this.xvfb = await startXvfb();
    this.driverProcess = await startWebKitDriver(this.xvfb.display);
    this.driver = await new Builder().usingServer(this.driverProcess.url).withCapabilities({
      browserName: 'quorrel-webkit',
      'webkitgtk:browserOptions': {
        binary: path.join(__dirname, 'webkit_window.py'),
        args: ['--automation', `--proxy=http://${this.outside.address}`],
      },
    }).build();
    this.newPage = async ({ width, height }) => {
      const page = new WebKitPage(this.driver);
      await page.resize(width, height);
      return page;
    };
  }

  // Opens the control page with an empty localStorage (but for the current display, when
  // given) and resolves once the page has started, watching for script errors from then on.
  async open({ display, viewport = { width: 1280, height: 800 } } = {}) {
    const page = await this.newPage(viewport);
    await page.goto(this.url);
    await page.evaluate((value) => {
      localStorage.clear();
      if (value !== undefined) localStorage.setItem('display', value);
    }, display);
    await this.sim.clearLog();
    await page.goto(this.url);
    await page.watchErrors();
    return page;
  }

  async stop() {
    if (this.driver) {
      // Ending the session ends the browser; a browser that is gone already is no error here.
      await this.driver.quit().catch(() => {});
    }
    if (this.browser) await this.browser.close();
    if (this.driverProcess) await stopProcess(this.driverProcess.child);
    if (this.xvfb) await stopProcess(this.xvfb.child);
    if (this.outside) await this.outside.stop();
    await stopProcess(this.server);
    if (this.simulator) await stopProcess(this.simulator.child);
  }
}

module.exports = { Engine };
// What the screen reader's test (screen_reader.js) builds on.
Object.assign(module.exports, { Outside, firefoxPrefs, startXvfb });
