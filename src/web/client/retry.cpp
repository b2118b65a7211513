// retry.cpp: the rule for sending a request again.
#include "web/client/retry.hpp"

namespace web::detail {

bool Retry(const Attempt& attempt, std::size_t max_retries) {
  if (!attempt.reused || attempt.response_started || attempt.body_failed) return false;
  if (attempt.has_body && (!attempt.body_replayable || !attempt.idempotent)) return false;
  return attempt.retries < max_retries;
}

}  // namespace web::detail
