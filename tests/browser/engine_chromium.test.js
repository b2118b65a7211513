// The page's functional checks in Chromium, beside the other files' checks in it.
'use strict';

require('./engine_checks').engineChecks('chromium');
