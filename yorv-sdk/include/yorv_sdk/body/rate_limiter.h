#pragma once
// The SDK's bandwidth limiter is the platform's token bucket (shared with
// the other storage SDKs): see platform/sync/rate_limiter.h.
#include "platform/sync/rate_limiter.h"

namespace yorv_sdk {

using platform::monotonic_rate_limiter_clock;
using platform::RateLimitDecision;
using platform::RateLimiter;
using platform::RateLimiterClock;

}  // namespace yorv_sdk
