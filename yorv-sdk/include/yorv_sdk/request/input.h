#pragma once
// How input records describe and translate themselves. The attempt loop
// translates an input afresh for every attempt, so a translator builds a
// new request, with a new body, on every call.
#include <string_view>

#include "platform/runtime/async.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

class InputDescriptor {
 public:
  virtual ~InputDescriptor() = default;
  // A fixed operation name such as "GetObject".
  virtual std::string_view operation() const = 0;
  // The bucket as given (untrimmed), or an error for inputs without one.
  virtual Result<std::string_view> bucket() const = 0;
  // The object key as given; inputs without a key keep this answer.
  virtual Result<std::string_view> key() const;
  // The caller's per-request extras, when the input carries them.
  virtual const GenericInput* generic_fields() const noexcept { return nullptr; }
};

// An input translated synchronously.
class InputTranslator : public virtual InputDescriptor {
 public:
  // Inputs translated only asynchronously keep this answer.
  virtual Result<HttpRequest> trans(const ConfigHolder& config) const;
};

// An input whose translation must wait (it opens a local file, say). The
// configuration outlives the returned operation.
class AsyncInputTranslator : public virtual InputDescriptor {
 public:
  virtual asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const = 0;
};

// Input records keep their texts in plain fields named `bucket` and `key`
// and their extras in `generic_input`; a field cannot share its name with
// the accessor it answers, so a record derives from one of these, which
// read the fields of the record type:
//
//   struct ListObjectsType2Input final : BucketInputRecord<ListObjectsType2Input> {
//     GenericInput generic_input;
//     std::string bucket;
//     std::string_view operation() const override { return "ListObjectsType2"; }
//     Result<HttpRequest> trans(const ConfigHolder& config) const override;
//   };
template <class Record, class Translator = InputTranslator>
class BucketInputRecord : public Translator {
 public:
  Result<std::string_view> bucket() const override {
    return std::string_view(static_cast<const Record&>(*this).bucket);
  }
  const GenericInput* generic_fields() const noexcept override {
    return &static_cast<const Record&>(*this).generic_input;
  }
};

// The same for records that address an object: the key is checked too.
template <class Record, class Translator = InputTranslator>
class ObjectInputRecord : public BucketInputRecord<Record, Translator> {
 public:
  Result<std::string_view> key() const override {
    return std::string_view(static_cast<const Record&>(*this).key);
  }
};

// Stands in for the asynchronous form where an operation's input is
// translated synchronously; every call fails.
class MockAsyncInputTranslator final : public AsyncInputTranslator {
 public:
  std::string_view operation() const override { return "MockAsyncInputTranslator"; }
  Result<std::string_view> bucket() const override;
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const override;
};

}  // namespace yorv_sdk
