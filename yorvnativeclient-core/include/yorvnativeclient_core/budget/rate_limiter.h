#pragma once
// The optional, shared bandwidth limiter handed into data operations: one
// alternative per storage SDK. Copies share the limiter, so every copy paces
// against the same bucket. A backend applies only its own SDK's alternative
// and silently ignores the others.
#include <memory>
#include <optional>
#include <variant>

#include "drell_sdk/rate_limiter/rate_limiter.h"
#include "yorv_sdk/body/rate_limiter.h"

namespace yorvnativeclient_core::uni_client {

using DrellRateLimiter = drell_sdk::rate_limiter::RateLimiter;
// The in-house SDK paces bodies with the platform's token bucket.
using QorvelYorvRateLimiter = platform::RateLimiter;

struct YorvLimiter {
  std::shared_ptr<yorv_sdk::RateLimiter> limiter;
};
struct DrellLimiter {
  std::shared_ptr<DrellRateLimiter> limiter;
};
struct QorvelYorvLimiter {
  std::shared_ptr<QorvelYorvRateLimiter> limiter;
};

using RateLimiter = std::variant<YorvLimiter, DrellLimiter, QorvelYorvLimiter>;

// The limiter of one SDK when `limiter` holds that SDK's alternative, else
// null (no pacing).
std::shared_ptr<yorv_sdk::RateLimiter> yorv_limiter(const std::optional<RateLimiter>& limiter);
std::shared_ptr<DrellRateLimiter> drell_limiter(const std::optional<RateLimiter>& limiter);
std::shared_ptr<QorvelYorvRateLimiter> qorvel_yorv_limiter(
    const std::optional<RateLimiter>& limiter);

}  // namespace yorvnativeclient_core::uni_client
