#pragma once
// How the public backend fills the fields that many SDK inputs share (write
// settings, encryption, object metadata) and reads the request information
// every output carries. The SDK inputs name these fields alike, so one
// template serves puts, copies and multipart creation.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/write/write_parameters.h"
#include "yorvnativeclient_core/common/model.h"

namespace yorvnativeclient_core::uni_client_yorv::fields {

// Copies of the request id, the response headers and the status.
ResponseInfo response_info(const yorv_sdk::RequestInfo& info);
// The same, taken from an output that is done with them.
ResponseInfo response_info(yorv_sdk::RequestInfo&& info);

// The SDK inputs keep header, query and metadata maps ordered.
yorv_sdk::StringMap ordered(std::unordered_map<std::string, std::string> map);
StringMap unordered(yorv_sdk::StringMap map);

// The customer key of `sse`, or null for no setting or another kind: the
// requests that can only present a key ignore the other kinds.
const SSEType::CustomerKey* customer_key(const std::optional<SSEType>& sse) noexcept;

// Storage class (only a name the service knows), content type, if-match and
// website redirect: what every write takes from its write settings.
template <class Input>
void apply_write_fields(Input& input, WriteParameters& parameters) {
  if (parameters.storage_class) {
    if (auto storage_class = common::trans_storage_class(*parameters.storage_class)) {
      input.storage_class = storage_class;
    }
  }
  if (parameters.content_type) input.content_type = std::move(*parameters.content_type);
  if (parameters.if_match) input.if_match = std::move(*parameters.if_match);
  if (parameters.website_redirect_location) {
    input.website_redirect_location = std::move(*parameters.website_redirect_location);
  }
}

// The three kinds of encryption of a new object.
template <class Input>
void apply_encryption(Input& input, const std::optional<SSEType>& sse) {
  if (!sse) return;
  if (const SSEType::CustomerKey* key = sse->customer_key()) {
    input.ssec_algorithm = std::string(kSseAes256);
    input.ssec_key = key->key;
    input.ssec_key_md5 = key->key_md5;
  } else if (const SSEType::KmsKey* kms = sse->kms_key()) {
    input.server_side_encryption = std::string(kSseKms);
    input.server_side_encryption_key_id = kms->key_id;
  } else {
    input.server_side_encryption = std::string(kSseAes256);
  }
}

// A customer key presented with a request; other kinds are dropped.
template <class Input>
void apply_customer_key(Input& input, const std::optional<SSEType>& sse) {
  if (const SSEType::CustomerKey* key = customer_key(sse)) {
    input.ssec_algorithm = std::string(kSseAes256);
    input.ssec_key = key->key;
    input.ssec_key_md5 = key->key_md5;
  }
}

// The content headers, user metadata and expiry of a new object. The
// metadata's content type only fills a content type the write settings left
// empty; its directive plays no part here.
template <class Input>
void apply_meta_parameters(Input& input, std::optional<MetaParameters>& meta) {
  if (!meta) return;
  if (input.content_type.empty()) input.content_type = std::move(meta->content_type);
  input.cache_control = std::move(meta->cache_control);
  input.content_disposition = std::move(meta->content_disposition);
  input.content_encoding = std::move(meta->content_encoding);
  input.content_language = std::move(meta->content_language);
  input.meta = ordered(std::move(meta->user_meta));
  if (meta->expires) input.expires = meta->expires;
}

}  // namespace yorvnativeclient_core::uni_client_yorv::fields
