// A real screen reader for the tests: Debian's Orca reading a headed Firefox ESR on an Xvfb of
// its own, with keys sent as X key presses (xdotool) and what Orca says read from its debug log.
//
// What makes Orca run without a desktop: a session bus of its own (dbus-daemon), a window
// manager (matchbox-window-manager) so that the browser's window takes the keyboard's focus,
// the accessibility bus (at-spi-bus-launcher), and a speech-dispatcher of its own whose
// configuration sends espeak-ng's audio to ALSA's null device: with the default audio output
// there is no sound server, and Orca hangs after its first utterance. A customization makes the
// debug log line-buffered at the info level, so that each utterance is in the file as it is said.
//
// Orca's --replace ends every process named orca of this user, anywhere on the machine, and
// without it Orca refuses to start beside any other: it runs in a PID namespace of its own
// (unshare, as root), where it sees no other Orca and ends none.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { Outside, firefoxPrefs, startXvfb } = require('./engines');
const { findOnPath, stopProcess, track, delay } = require('./harness');

const PROGRAMS = [
  ['orca', 'orca'],
  ['speech-dispatcher', 'speech-dispatcher'],
  ['matchbox-window-manager', 'matchbox-window-manager'],
  ['xdotool', 'xdotool'],
  ['dbus-daemon', 'dbus'],
  ['dbus-send', 'dbus'],
  ['Xvfb', 'xvfb'],
  ['unshare', 'util-linux'],
  ['firefox-esr', 'firefox-esr'],
];
const BUS_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';
const ESPEAK_MODULE = '/usr/lib/speech-dispatcher-modules/sd_espeak-ng';
const START_LIMIT_MS = 30000;

// Why the screen reader cannot run here, or null when everything it needs is installed.
function missingParts() {
  const missing = [];
  for (const [program, debianPackage] of PROGRAMS) {
    try {
      findOnPath(program, debianPackage);
    } catch {
      missing.push(`${program} (${debianPackage})`);
    }
  }
  if (!fs.existsSync(BUS_LAUNCHER)) missing.push(`${BUS_LAUNCHER} (at-spi2-core)`);
  if (!fs.existsSync(ESPEAK_MODULE)) missing.push(`${ESPEAK_MODULE} (speech-dispatcher-espeak-ng)`);
  if (process.getuid && process.getuid() !== 0) missing.push('root, for the PID namespace Orca runs in');
  return missing.length ? `not installed: ${missing.join(', ')}` : null;
}

async function waitUntil(check, what, timeout = START_LIMIT_MS) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await check()) return;
    await delay(100);
  }
  throw new Error(`${what} within ${timeout / 1000} s`);
}

// Starts a program whose output is of no interest but for an error report.
function run(program, args, env) {
  const child = track(spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] }));
  child.errors = '';
  child.stderr.on('data', (chunk) => { child.errors += chunk; });
  return child;
}

function alive(child) {
  return child.exitCode === null && child.signalCode === null;
}

// One utterance per line of Orca's log: "12:34:56.789012 - SPEECH OUTPUT: 'text' voice...".
const SPOKEN = /^(\d\d):(\d\d):(\d\d(?:\.\d+)?) - SPEECH OUTPUT: '(.*?)'(?: voice=\S+)? ?(?:\{.*\})?$/;

class ScreenReader {
  // Resolves to a running screen reader, or throws with the reason it cannot start.
  static async start() {
    const missing = missingParts();
    if (missing) throw new Error(missing);
    const reader = new ScreenReader();
    try {
      await reader.launch();
    } catch (error) {
      const log = reader.log && fs.existsSync(reader.log) ? fs.readFileSync(reader.log, 'utf8').split('\n').slice(-15).join('\n') : '';
      await reader.stop();
      throw new Error(`${error.message}${log ? `\nthe end of Orca's log:\n${log}` : ''}`);
    }
    return reader;
  }

  async launch() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-orca-'));
    const sub = (name) => {
      const dir = path.join(this.dir, name);
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      return dir;
    };
    this.xvfb = await startXvfb();
    this.bus = run('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${this.dir}/bus`]);
    const env = {
      ...process.env,
      DISPLAY: this.xvfb.display,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${this.dir}/bus`,
      XDG_RUNTIME_DIR: sub('run'),
      HOME: sub('home'),
      XDG_CONFIG_HOME: sub('config'),
      XDG_DATA_HOME: sub('data'),
      XDG_CACHE_HOME: sub('cache'),
      SPEECHD_ADDRESS: `unix_socket:${this.dir}/speech.sock`,
      GNOME_ACCESSIBILITY: '1',
      LANG: 'C.UTF-8',
    };
    delete env.AT_SPI_BUS_ADDRESS;
    delete env.NO_AT_BRIDGE;
    this.env = env;
    await waitUntil(() => fs.existsSync(`${this.dir}/bus`), 'no session bus');

    this.windowManager = run('matchbox-window-manager', ['-use_titlebar', 'no'], env);
    this.busLauncher = run(BUS_LAUNCHER, ['--launch-immediately'], env);
    await waitUntil(() => spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus',
      'org.a11y.Bus.GetAddress'], { env, stdio: 'ignore' }).status === 0, 'no accessibility bus');

    this.speech = run('speech-dispatcher', ['--run-single', '--timeout', '0', '--config-dir', this.speechConfig(sub('speech')),
      '--communication-method', 'unix_socket', '--socket-path', `${this.dir}/speech.sock`,
      '--log-dir', sub('speech-log'), '--pid-file', `${this.dir}/speech.pid`], env);
    await waitUntil(() => fs.existsSync(`${this.dir}/speech.sock`) || !alive(this.speech), 'no speech-dispatcher socket');
    if (!alive(this.speech)) throw new Error(`speech-dispatcher exited: ${this.speech.errors}`);

    fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'orca'), { recursive: true });
    fs.writeFileSync(path.join(env.XDG_DATA_HOME, 'orca', 'orca-customizations.py'), [
      '# The tests read every utterance from the log as it is said; the keys they press are not echoed.',
      'import orca.debug as debug',
      'import orca.settings as settings',
      'settings.enableKeyEcho = False',
      'debug.debugLevel = debug.LEVEL_INFO',
      'if debug.debugFile:',
      '    debug.debugFile.flush()',
      "    debug.debugFile = open(debug.debugFile.name, 'a', buffering=1)",
      '',
    ].join('\n'));
    this.log = path.join(this.dir, 'orca.log');
    this.orca = run('unshare', ['--pid', '--fork', '--mount-proc', '--kill-child',
      'orca', '--replace', `--debug-file=${this.log}`], env);
    await waitUntil(() => this.logText().includes('ORCA: Startup complete') || !alive(this.orca), 'Orca did not report its start');
    if (!alive(this.orca)) throw new Error(`Orca exited (${this.orca.exitCode ?? this.orca.signalCode}): ${this.orca.errors}`);

    this.outside = await Outside.start();
  }

  // A copy of Debian's configuration that speaks with espeak-ng into ALSA's null device.
  speechConfig(dir) {
    fs.cpSync('/etc/speech-dispatcher', dir, { recursive: true });
    fs.appendFileSync(path.join(dir, 'speechd.conf'), [
      '',
      'AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"',
      'DefaultModule espeak-ng',
      'AudioOutputMethod "alsa"',
      'AudioALSADevice "null"',
      '',
    ].join('\n'));
    return dir;
  }

  logText() {
    try {
      return fs.readFileSync(this.log, 'utf8');
    } catch {
      return '';
    }
  }

  // Everything Orca has said, in order, each as { at (ms since midnight), text }.
  utterances() {
    const said = [];
    for (const line of this.logText().split('\n')) {
      const m = SPOKEN.exec(line);
      if (m) said.push({ at: ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * 1000, text: m[4] });
    }
    return said;
  }

  // A mark in what has been said, for since().
  mark() {
    return this.utterances().length;
  }

  since(mark) {
    return this.utterances().slice(mark);
  }

  // Presses keys as a person does, one after another (xdotool's names: Tab, shift+Tab, Down, Return).
  async press(...keys) {
    for (const key of keys) {
      const result = spawnSync('xdotool', ['key', '--clearmodifiers', key], { env: this.env, encoding: 'utf8' });
      if (result.status !== 0) throw new Error(`xdotool key ${key} failed: ${result.stderr}`);
      await delay(150);
    }
  }

  // Waits until Orca has been quiet for quiet ms (at most timeout), and returns what it said since mark.
  async settle(mark, { quiet = 1200, timeout = 8000 } = {}) {
    const deadline = Date.now() + timeout;
    let count = this.mark();
    let still = Date.now();
    while (Date.now() < deadline) {
      await delay(100);
      const now = this.mark();
      if (now !== count) {
        count = now;
        still = Date.now();
      } else if (Date.now() - still >= quiet) {
        break;
      }
    }
    return this.since(mark);
  }

  // A headed Firefox ESR on this display with a fresh profile, reaching nothing past the machine.
  async launchFirefox() {
    this.browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: findOnPath('firefox-esr'),
      headless: false,
      extraPrefsFirefox: firefoxPrefs(this.outside.address),
      env: { ...this.env, MOZ_REMOTE_SETTINGS_DEVTOOLS: '1' },
    });
    const [page] = await this.browser.pages();
    return page;
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.outside) await this.outside.stop();
    for (const child of [this.orca, this.speech, this.busLauncher, this.windowManager, this.bus]) {
      if (child) await stopProcess(child);
    }
    if (this.xvfb) await stopProcess(this.xvfb.child);
    if (this.dir && !process.env.QUORREL_KEEP_ORCA_LOG) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { ScreenReader, missingParts };
