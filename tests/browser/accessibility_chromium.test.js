// The page for a keyboard and a screen reader in Chromium.
'use strict';

require('./accessibility_checks').accessibilityChecks('chromium');
