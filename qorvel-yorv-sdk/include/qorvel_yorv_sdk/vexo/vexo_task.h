#pragma once
// The naming-service client: which service name, data centre and cluster
// serve a bucket. The naming service is itself found through the discovery
// agent ("yorv.access.vexo"); when it has no information for the bucket, a
// gateway of the deployment (a URL template filled with the idc and the
// bucket) is asked instead. The newest answer (by its version stamp) is
// kept, one of its entries is picked by weight once per answer, and that
// entry is handed out until a newer answer arrives.
//
// The task has no background work: it asks the naming service inside
// allocate(), at its first use and then at most once per 30 seconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/discovery/agent.h"
#include "qorvel_yorv_sdk/request/error.h"

namespace qorvel_yorv_sdk {

inline constexpr std::string_view kVexoDiscoveryName = "yorv.access.vexo";

struct QuibEntry {
  std::string quib;
  float weight = 0.0f;
  std::string idc;
  std::string cluster;

  friend bool operator==(const QuibEntry&, const QuibEntry&) = default;
};

struct QuibInfo {
  std::vector<QuibEntry> quib;
  float endpoint_weight = 0.0f;
  std::int64_t update_time = 0;
};

// The "quib_info" of a naming answer ({"quib_info": {...}}); none when it
// is null or missing. "decode QUIBInfo failed: {}" otherwise.
Result<std::optional<QuibInfo>> decode_quib_info(std::string_view body);

// An empty quib gives the defaults whole; otherwise an empty idc or cluster
// takes the default's and a weight of 0 or less becomes 100.
QuibEntry fill_blank_info(QuibEntry entry, const QuibEntry& defaults);

// The gateway template of a data centre: the first token of a fixed table
// that the lower-cased idc contains selects it.
std::string choose_yorv_endpoint(std::string_view idc);

// The stored answer and its sticky pick.
class QuibAllocator {
 public:
  // Stores an answer whose stamp is strictly newer; true when it did.
  bool store(QuibInfo info);
  // The defaults without entries; else the chosen entry, picked (by weight,
  // a weight of 0 or less counting 1, `draw` in [0, 1)) at the first call
  // after each new answer.
  QuibEntry allocate(const QuibEntry& defaults, float draw);
  std::int64_t update_time() const noexcept { return update_time_; }

 private:
  std::vector<QuibEntry> entries_;
  std::int64_t update_time_ = 0;
  std::size_t chosen_index_ = 0;
  bool allocated_ = false;
};

struct VexoOptions {
  std::string bucket;
  std::string service_name;
  std::string idc;
  std::string vexo_idc;  // empty: the naming service's name has no data centre
  std::string cluster;
  std::string remote_quib;
  // The gateway template; none: chosen from vexo_idc (or idc).
  std::optional<std::string> endpoint;
  std::string addr_family;
  // Where the naming service is looked up; null: the process's cache.
  std::shared_ptr<qorvel_sd::CachedClient> discovery;
  std::shared_ptr<const qorvel_sd::Clock> clock;
  // Runtime of the task's own HTTP client; null: the process runtime.
  std::shared_ptr<platform::Runtime> runtime;
  std::chrono::milliseconds request_limit{1000};
};

class VexoTask {
 public:
  // Builds the task's own HTTP client ("build vexo http client failed: {}");
  // sends nothing.
  static Result<std::shared_ptr<VexoTask>> create(VexoOptions options);

  // One entry; asks the naming service first when that is due. Never fails:
  // without a stored answer it hands out the configured service name, idc
  // and cluster with weight 100.
  asio::awaitable<QuibEntry> allocate();
  const std::string& default_service_name() const noexcept { return options_.service_name; }
  const std::string& addr_family() const noexcept { return options_.addr_family; }
  const std::string& endpoint_template() const noexcept { return endpoint_template_; }

  // One refresh: the naming service, then the gateway when the naming
  // service has no information.
  asio::awaitable<Result<void>> refresh_once();
  // One naming request; none when there is no information.
  asio::awaitable<Result<std::optional<QuibInfo>>> get_quib_info(bool from_template);
  asio::awaitable<Result<std::string>> lookup_vexo_endpoint();
  void set_quib_info(QuibInfo info);

  VexoTask(VexoOptions options, std::shared_ptr<platform::http::Client> client,
           std::string endpoint_template);

 private:
  VexoOptions options_;
  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_template_;
  std::mutex allocator_mutex_;
  QuibAllocator allocator_;
  std::mutex refresh_mutex_;
  platform::MonotonicTime last_vexo_refresh_;
  std::atomic<bool> first_refresh_done_{false};
};

}  // namespace qorvel_yorv_sdk
