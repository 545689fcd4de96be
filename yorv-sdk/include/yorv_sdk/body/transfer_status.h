#pragma once
// Progress of one body transfer, as the body readers report it to a
// caller's channel: one Started record, one Transferred record per
// non-empty chunk, then one Succeeded record, or a Failed record for each
// error the reader answers.
#include <cstdint>
#include <string>

#include "platform/sync/channel.h"

namespace yorv_sdk {

enum class DataTransferKind : std::uint8_t {
  Started = 0,
  Transferred = 1,
  Succeeded = 2,
  Failed = 3,
};

struct DataTransferStatus {
  std::string operation;
  std::string bucket;
  std::string key;
  std::int64_t consumed_bytes = -1;  // bytes handed out so far, this step included
  std::int64_t total_bytes = -1;     // -1 when the body's length is unknown
  std::int64_t step_bytes = -1;      // the chunk's length for Transferred, else -1
  std::int64_t retry_count = 0;
  DataTransferKind kind = DataTransferKind::Started;

  DataTransferStatus() = default;
  // Texts empty and counts -1 until the reporting reader fills them in.
  DataTransferStatus(DataTransferKind kind_value, std::int64_t retry)
      : retry_count(retry), kind(kind_value) {}

  friend bool operator==(const DataTransferStatus&, const DataTransferStatus&) = default;
};

// The sending end of a caller's progress channel. Copying it makes another
// sending end; the channel closes when the last one goes.
using DataTransferSender = platform::Sender<DataTransferStatus>;

// The sending end of a caller's blocking progress channel. Inputs and
// request contexts carry it, but no body reader reports to it: a request
// that carries one reports no progress at all.
struct SyncDataTransferSender {
  platform::Sender<DataTransferStatus> channel;
};

// Inputs that accept a progress channel.
class DataTransferListener {
 public:
  virtual ~DataTransferListener() = default;
  // Replaces (and drops) the listener held before.
  virtual void set_async_data_transfer_listener(DataTransferSender listener) = 0;
};

}  // namespace yorv_sdk
