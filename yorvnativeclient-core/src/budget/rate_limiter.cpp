/*
 * Picks one kind of limiter out of an optional variant. The three public functions differ only in
 * the alternative they ask limiter_of for.
 */
#include "yorvnativeclient_core/budget/rate_limiter.h"

namespace yorvnativeclient_core::uni_client {
namespace {

// Null comes back when no limiter is set and also when another kind is held, so callers cannot
// tell these cases apart.
template <class Alternative>
auto limiter_of(const std::optional<RateLimiter>& limiter) -> decltype(Alternative{}.limiter) {
  if (!limiter) return nullptr;
  if (const auto* alternative = std::get_if<Alternative>(&*limiter)) return alternative->limiter;
  return nullptr;
}

}  // namespace

std::shared_ptr<yorv_sdk::RateLimiter> yorv_limiter(const std::optional<RateLimiter>& limiter) {
  return limiter_of<YorvLimiter>(limiter);
}

std::shared_ptr<DrellRateLimiter> drell_limiter(const std::optional<RateLimiter>& limiter) {
  return limiter_of<DrellLimiter>(limiter);
}

std::shared_ptr<QorvelYorvRateLimiter> qorvel_yorv_limiter(
    const std::optional<RateLimiter>& limiter) {
  return limiter_of<QorvelYorvLimiter>(limiter);
}

}  // namespace yorvnativeclient_core::uni_client
