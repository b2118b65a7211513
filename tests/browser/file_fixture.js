// The opening every browser test file shares: one simulator, one server and one browser for the
// whole file, started before the file's first test and stopped after its last. A file that
// drives Chromium alone takes a Harness (harness.js); the checks that run in each engine take
// an Engine (engines.js). Either is ready from the first test on.
'use strict';

const { before, after } = require('node:test');

function forThisFile(fixture) {
  before(() => fixture.launch());
  after(() => fixture.stop());
  return fixture;
}

// options: those of new Harness ({ empty }).
function harnessForThisFile(options) {
  const { Harness } = require('./harness');
  return forThisFile(new Harness(options));
}

// name: 'chromium', 'firefox' or 'webkit'; options: those of new Engine ({ forcedColors }).
function engineForThisFile(name, options) {
  const { Engine } = require('./engines');
  return forThisFile(new Engine(name, options));
}

module.exports = { harnessForThisFile, engineForThisFile };
