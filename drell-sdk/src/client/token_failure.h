#pragma once
// A token request that failed in transport fails the call it was made for:
// the error must tell that it was the token request, not the call itself,
// that timed out or lost its connection.
#include <string_view>

#include "drell_sdk/error/error.h"

namespace drell_sdk::client {

// A transport failure gets "token request for {method} {path}: " before its
// own text; its kind and facts stay. Any other failure of a token request
// already names it ("oauth: ...") or the answer it could not read, and is
// returned as it is. Neither the method nor the path carries a credential.
error::Error token_request_failure(error::Error failure, std::string_view method,
                                   std::string_view path);

}  // namespace drell_sdk::client
