/*
 * Supplies default answers that fail with a client error naming the call. check_bucket_and_key
 * takes such an error from key() to mean that the input has no key.
 */
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

Result<std::string_view> InputDescriptor::key() const {
  return client_error("invoke InputDescriptor.key");
}

Result<HttpRequest> InputTranslator::trans(const ConfigHolder&) const {
  return client_error("invoke InputTranslator.trans");
}

Result<std::string_view> MockAsyncInputTranslator::bucket() const {
  return client_error("invoke MockAsyncInputTranslator.bucket");
}

asio::awaitable<Result<HttpRequest>> MockAsyncInputTranslator::trans(const ConfigHolder&) const {
  co_return client_error("invoke MockAsyncInputTranslator.trans");
}

}  // namespace yorv_sdk
