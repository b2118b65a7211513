// The page's functional checks in Webkit.
'use strict';

require('./engine_checks').engineChecks('webkit');
