#pragma once
// The core client over the in-memory backend for the tests of the copy
// engine, the folder copy and the renames: copy jobs started and waited
// for, and calls of the backend read back by operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/listing_test_support.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::testing {

using rename_handler::RenameHandler;

// What the caller of a copy knows of its source: all of it, or nothing but
// its size; and whether metadata is copied.
struct Known {
  bool etag_and_crc = true;
  std::optional<std::int64_t> size;  // absent: the stored size
  bool copy_metadata = false;
};

class CopyTest : public ListingTest {
 protected:
  // A copy job of b/src_key to b/key, started through the client.
  std::shared_ptr<RenameHandler> start(const std::string& src_key, std::string key,
                                       Known known = {}) {
    const YorvObject source = backend_->object("b", src_key);
    auto job = client_->run_blocking(client_->async_copy_object(
        "b", std::move(key), "b", src_key, known.etag_and_crc ? source.etag : "",
        known.size.value_or(source.size), known.etag_and_crc ? source.crc64 : 0,
        known.copy_metadata, false, std::nullopt, std::nullopt));
    EXPECT_TRUE(job.has_value()) << job.error().to_string();
    return job ? *job : nullptr;
  }

  yorv_sdk::Result<std::string> outcome(const RenameHandler& job) {
    return client_->run_blocking(job.get_result());
  }

  void abort(RenameHandler& job) { run(*runtime_, job.abort()); }

  // The extras of the calls of `operation`, sorted (parts run in any order).
  std::vector<std::string> sorted_extras(std::string_view operation) const {
    std::vector<std::string> extras;
    for (const BackendCall& call : backend_->calls_of(operation)) extras.push_back(call.extra);
    std::sort(extras.begin(), extras.end());
    return extras;
  }
  std::size_t count(std::string_view operation) const {
    return backend_->calls_of(operation).size();
  }
};

}  // namespace yorvnativeclient_core::testing
