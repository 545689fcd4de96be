#pragma once
// The server-side encryption setting of one request. Requests that take one
// hold it as std::optional<SSEType>: absent means no encryption is asked for.
#include <string>
#include <string_view>
#include <variant>

namespace yorvnativeclient_core {

// The algorithm named for a customer key and for service-managed keys.
inline constexpr std::string_view kSseAes256 = "AES256";
// The encryption named for keys of the key-management service.
inline constexpr std::string_view kSseKms = "kms";

struct SSEType {
  // A key the caller provides with every request, and the MD5 of that key.
  struct CustomerKey {
    std::string key;
    std::string key_md5;
    friend bool operator==(const CustomerKey&, const CustomerKey&) = default;
  };
  // Encryption by the key-management service with this key id.
  struct KmsKey {
    std::string key_id;
    friend bool operator==(const KmsKey&, const KmsKey&) = default;
  };
  // Keys managed by the service itself.
  struct ServiceManaged {
    friend bool operator==(const ServiceManaged&, const ServiceManaged&) = default;
  };

  SSEType(CustomerKey customer_key) : value(std::move(customer_key)) {}
  SSEType(KmsKey kms_key) : value(std::move(kms_key)) {}
  SSEType(ServiceManaged service_managed) : value(service_managed) {}

  const CustomerKey* customer_key() const noexcept { return std::get_if<CustomerKey>(&value); }
  const KmsKey* kms_key() const noexcept { return std::get_if<KmsKey>(&value); }
  bool is_service_managed() const noexcept { return std::holds_alternative<ServiceManaged>(value); }

  std::variant<CustomerKey, KmsKey, ServiceManaged> value;

  friend bool operator==(const SSEType&, const SSEType&) = default;
};

}  // namespace yorvnativeclient_core
