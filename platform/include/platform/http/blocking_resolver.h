#pragma once
// A resolver over a lookup that blocks its thread (getaddrinfo, say).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/base/error.h"
#include "platform/http/resolver.h"

namespace platform::http {

using BlockingLookup =
    std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;

// A resolver that runs `lookup` on the blocking pool of the calling task's
// runtime. A caller that stops waiting (a connect timeout, a cancelled
// request) goes on at once; the lookup runs to its end on the pool and its
// answer is dropped. Callers asking for a host whose lookup is still running
// share it, so that lookups left behind by callers that gave up do not pile
// up on the pool while name servers do not answer. What `lookup` throws is
// an error answer.
std::shared_ptr<Resolver> blocking_resolver(BlockingLookup lookup);

}  // namespace platform::http
