// conditional.hpp: the preconditions of RFC 9110 section 13 for a
// representation that has no entity tag and no modification time.
#pragma once

#include "web/server/handler.hpp"

namespace web {

enum class Precondition {
  kProceed,      // serve normally
  kNotModified,  // 304 Not Modified, no body
  kFailed,       // 412 Precondition Failed, no body
};

// CheckPreconditions evaluates If-Match, then If-None-Match (RFC 9110
// 13.2.2). Without an entity tag only "*" can match: If-Match passes only
// when a "*" is among its members, and If-None-Match fails only on "*" (304
// for GET and HEAD, 412 for other methods). If-Modified-Since and
// If-Unmodified-Since are ignored, since there is no date to compare with.
Precondition CheckPreconditions(const Request& r);

// RangeAllowed tells whether the Range header may be honoured: If-Range
// names a validator this representation cannot have, so a request carrying
// it gets the whole representation.
bool RangeAllowed(const Request& r);

}  // namespace web
