// The page for a keyboard and a screen reader in Firefox.
'use strict';

require('./accessibility_checks').accessibilityChecks('firefox');
