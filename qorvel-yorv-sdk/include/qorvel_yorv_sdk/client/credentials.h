#pragma once
// The caller's credentials, in four kinds.
#include <string>

namespace qorvel_yorv_sdk {

struct Credentials {
  enum class Kind {
    // The bucket name and the access key: for services that know only an
    // access key per bucket. They sign as access key and secret key.
    BucketKey,
    AccessKey,
    // Access key, secret key and a security token (possibly empty).
    SecurityToken,
    // Requests go out unsigned.
    Anonymous,
  };

  Kind kind = Kind::Anonymous;
  std::string first;   // the access key (BucketKey: the bucket)
  std::string second;  // the secret key (BucketKey: the access key)
  std::string security_token;

  static Credentials bucket_key(std::string bucket, std::string access_key) {
    return {Kind::BucketKey, std::move(bucket), std::move(access_key), {}};
  }
  static Credentials access_key(std::string ak, std::string sk) {
    return {Kind::AccessKey, std::move(ak), std::move(sk), {}};
  }
  static Credentials with_token(std::string ak, std::string sk, std::string token) {
    return {Kind::SecurityToken, std::move(ak), std::move(sk), std::move(token)};
  }
  static Credentials anonymous() { return {}; }

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace qorvel_yorv_sdk
