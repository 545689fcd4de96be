// A loopback HTTP/1.1 server for the copy benchmarks: it holds one large
// source object ("big", byte i is i % 251) in memory and lists one flat
// folder of small objects ("src/obj-00000" ...), and answers what a copy,
// a folder copy and a folder delete send, the way the storage service
// does: the bucket type, listing pages of 1000 keys, single copies, the
// calls of a multipart upload with ranged part copies, and batch deletes.
//
// A part copy does the copy work in memory: it copies its range of the
// source into a scratch buffer and takes the CRC-64 of the copy; the
// completion joins the parts' CRC-64s, so a client that copied the wrong
// ranges fails its CRC-64 check. Single copies and batch deletes keep
// nothing (the folder is the same listing every time).
//
// Like the upload server it runs in a child process (forked before the
// benchmark starts a thread), one thread per connection, and counts the
// requests of each kind in flight at once, the most since the last reset,
// in a page shared across the fork.
//
//   bench::CopyServer server(1 << 30, 10000);
//   if (!server.start()) return 1;
//   std::uint64_t crc = server.source_crc64();  // of "big"
#pragma once

#include "upload_server.h"

namespace bench {

namespace copy_server_detail {

enum Kind { kPartCopy, kCopy, kBatchDelete, kKinds };

struct Stats {
  std::atomic<int> now[kKinds];
  std::atomic<int> most[kKinds];
};

// Counts one request of a kind in flight while it lives.
class InFlight {
 public:
  InFlight(Stats& stats, Kind kind) : stats_(stats), kind_(kind) {
    const int now = stats_.now[kind_].fetch_add(1) + 1;
    int most = stats_.most[kind_].load();
    while (now > most && !stats_.most[kind_].compare_exchange_weak(most, now)) {
    }
  }
  ~InFlight() { stats_.now[kind_].fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Stats& stats_;
  Kind kind_;
};

// Byte i of the source is i % 251, as the emulator seeds objects.
inline void fill_pattern(char* out, std::uint64_t offset, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
}

inline std::uint64_t pattern_crc64(std::uint64_t size) {
  std::vector<char> chunk(1 << 20);
  std::uint64_t crc = 0;
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(),
                                                                               size - at));
    fill_pattern(chunk.data(), at, count);
    crc = platform::crc64(crc, std::string_view(chunk.data(), count));
  }
  return crc;
}

inline std::string folder_key(std::int64_t index) {
  char key[32];
  std::snprintf(key, sizeof key, "src/obj-%05lld", static_cast<long long>(index));
  return key;
}

}  // namespace copy_server_detail

class CopyServer {
 public:
  static constexpr std::int64_t kPage = 1000;
  static constexpr std::int64_t kSmallSize = 1024;

  CopyServer(std::uint64_t source_size, std::int64_t folder_objects)
      : source_size_(source_size), folder_objects_(folder_objects) {
    listen_fd_ = loopback_http::listen_on_loopback(port_, 128);
    if (listen_fd_ < 0) return;
    void* page = ::mmap(nullptr, sizeof(copy_server_detail::Stats), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      close_listener();
      return;
    }
    stats_ = new (page) copy_server_detail::Stats();
    source_crc64_ = copy_server_detail::pattern_crc64(source_size_);
  }
  ~CopyServer() {
    stop();
    if (stats_ != nullptr) ::munmap(stats_, sizeof(copy_server_detail::Stats));
  }
  CopyServer(const CopyServer&) = delete;
  CopyServer& operator=(const CopyServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t source_crc64() const { return source_crc64_; }

  bool start() {
    if (listen_fd_ < 0) return false;
    pid_ = fork_child([this] { serve(); });
    if (pid_ < 0) return false;
    close_listener();
    return true;
  }

  double cpu_seconds() const { return loopback_http::child_cpu_seconds(pid_); }

  // The most part copies, single copies and batch deletes that were in
  // flight at once since the last reset.
  int most_in_flight(copy_server_detail::Kind kind) const { return stats_->most[kind].load(); }
  void reset_in_flight() {
    for (auto& most : stats_->most) most.store(0);
  }

  void stop() {
    close_listener();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    rusage usage{};
    wait_child(pid_, std::chrono::seconds(10), status, usage);
    pid_ = -1;
  }

 private:
  using Request = loopback_http::Request;
  using Response = loopback_http::Response;

  // The listing of the folder from object `first` on.
  std::string page_of(std::int64_t first) const {
    const std::int64_t count = std::min(kPage, folder_objects_ - first);
    const bool truncated = first + count < folder_objects_;
    std::string body = R"({"Name":"bench","Prefix":"src/","MaxKeys":1000,"Delimiter":"",)";
    body += truncated ? R"("IsTruncated":true,)" : R"("IsTruncated":false,)";
    body += R"("KeyCount":)" + std::to_string(count) + ",";
    if (truncated) body += R"("NextContinuationToken":"p)" + std::to_string(first + count) + "\",";
    body += R"("CommonPrefixes":[],"Contents":[)";
    for (std::int64_t i = 0; i < count; ++i) {
      if (i > 0) body += ',';
      body += R"({"Key":")" + copy_server_detail::folder_key(first + i) +
              R"(","LastModified":"2024-05-01T12:34:56.789Z",)"
              R"("ETag":"\"9e107d9d372bb6826bd81d3542a419d6\"","Size":)" +
              std::to_string(kSmallSize) +
              R"(,"StorageClass":"STANDARD","HashCrc64ecma":"9876543210123456789",)"
              R"("Type":"Normal"})";
    }
    body += "]}";
    return body;
  }

  static Response copied(const std::string& etag) {
    boost::json::object answer;
    answer["ETag"] = etag;
    answer["LastModified"] = "2024-05-01T12:34:56.789Z";
    return {200, {}, boost::json::serialize(answer)};
  }

  Response part_copy(upload_server_detail::Uploads& uploads, const Request& request,
                     const std::vector<char>& source, std::vector<char>& scratch) const {
    using namespace upload_server_detail;
    copy_server_detail::InFlight counted(*stats_, copy_server_detail::kPartCopy);
    unsigned long long first = 0, last = 0;
    if (request.header("x-yorv-copy-source").find("/big") == std::string::npos ||
        std::sscanf(request.header("x-yorv-copy-source-range").c_str(), "bytes=%llu-%llu",
                    &first, &last) != 2 ||
        first > last || last >= source.size()) {
      return error(400, "InvalidArgument", "bad copy source or range");
    }
    const std::size_t size = last - first + 1;
    if (scratch.size() < size) scratch.resize(size);
    std::memcpy(scratch.data(), source.data() + first, size);
    Body body;
    body.size = size;
    body.crc64 = platform::crc64(0, std::string_view(scratch.data(), size));
    const std::string etag = part_etag(body);
    const std::int64_t number = std::atoll(request.query.at("partNumber").c_str());
    if (!uploads.store(request.query.at("uploadId"), number, StoredPart{etag, size, body.crc64})) {
      return error(404, "NoSuchUpload", "no such upload");
    }
    return copied(etag);
  }

  Response batch_delete(const loopback_http::Body& body) const {
    copy_server_detail::InFlight counted(*stats_, copy_server_detail::kBatchDelete);
    boost::system::error_code parse_error;
    boost::json::value document = boost::json::parse(body.kept, parse_error);
    boost::json::array deleted;
    if (!parse_error && document.is_object()) {
      if (const auto* objects = document.as_object().if_contains("Objects")) {
        if (const auto* list = objects->if_array()) {
          for (const boost::json::value& item : *list) {
            if (const auto* entry = item.if_object()) {
              if (const auto* key = entry->if_contains("Key")) {
                deleted.push_back(boost::json::object{{"Key", *key}});
              }
            }
          }
        }
      }
    }
    if (deleted.empty()) return upload_server_detail::error(400, "MalformedJSON", "no keys");
    boost::json::object answer;
    answer["Deleted"] = std::move(deleted);
    answer["Error"] = boost::json::array();
    return {200, {}, boost::json::serialize(answer)};
  }

  void serve_connection(int fd, upload_server_detail::Uploads& uploads,
                        const std::vector<char>& source) const {
    using namespace upload_server_detail;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Reader reader(fd);
    std::vector<char> scratch;
    for (std::uint64_t number = 1;; ++number) {
      std::optional<Request> request = read_head(reader);
      if (!request) break;
      const bool multipart = request->has_query("uploadId");
      const bool keep = request->method == "POST";  // completions and batch deletes
      std::optional<Body> body = read_body(reader, *request, keep);
      if (!body) break;
      Response response;
      const bool copy = !request->header("x-yorv-copy-source").empty();
      if (request->method == "HEAD") {
        response = {200, {{"x-yorv-bucket-type", "fns"}}, {}};
      } else if (request->method == "GET" && request->has_query("list-type")) {
        std::int64_t first = 0;
        auto token = request->query.find("continuation-token");
        if (token != request->query.end() && token->second.size() > 1) {
          first = std::strtoll(token->second.c_str() + 1, nullptr, 10);
        }
        response.body = page_of(std::clamp<std::int64_t>(first, 0, folder_objects_));
      } else if (request->method == "POST" && request->has_query("uploads")) {
        response = create_upload(uploads, *request, Dialect::Yorv);
      } else if (request->method == "PUT" && multipart && copy) {
        response = part_copy(uploads, *request, source, scratch);
      } else if (request->method == "POST" && multipart) {
        response = complete_upload(uploads, *request, *body, ExpectedBody{}, Dialect::Yorv);
      } else if (request->method == "DELETE" && multipart) {
        response = uploads.close(request->query.at("uploadId"))
                       ? Response{204, {}, {}}
                       : error(404, "NoSuchUpload", "no such upload");
      } else if (request->method == "PUT" && copy) {
        copy_server_detail::InFlight counted(*stats_, copy_server_detail::kCopy);
        response = copied("\"copied\"");
      } else if (request->method == "POST" && request->has_query("delete")) {
        response = batch_delete(*body);
      } else {
        response = error(400, "NotImplemented", request->method + " " + request->path);
      }
      if (!send_all(fd, serialize(response, number))) break;
    }
    ::close(fd);
  }

  [[noreturn]] void serve() {
    auto source = std::make_shared<std::vector<char>>(source_size_);
    copy_server_detail::fill_pattern(source->data(), 0, source->size());
    auto uploads = std::make_shared<upload_server_detail::Uploads>();
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ::_exit(1);
      }
      std::thread([this, fd, uploads, source] { serve_connection(fd, *uploads, *source); })
          .detach();
    }
  }

  void close_listener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  std::uint64_t source_size_;
  std::int64_t folder_objects_;
  std::uint64_t source_crc64_ = 0;
  copy_server_detail::Stats* stats_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
