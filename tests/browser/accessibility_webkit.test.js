// The page for a keyboard and a screen reader in WebKit.
'use strict';

require('./accessibility_checks').accessibilityChecks('webkit');
