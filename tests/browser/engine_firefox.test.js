// The page's functional checks in Firefox.
'use strict';

require('./engine_checks').engineChecks('firefox');
