// A loopback HTTP/1.1 server for the listing benchmarks: it answers
// list-type-2 requests with pages of 1000 objects of one generated listing,
// as the service answers them with "fetch-meta". Pages are cut from one
// page rendered at start: answering copies that page and writes the
// numbers of its keys in place, so the server costs a memcpy per page and
// the client is the one being measured.
//
// It runs in a child process (forked before the benchmark starts any
// thread), so its CPU time and memory are not counted as the client's, and
// it serves each connection on a thread of its own.
//
//   bench::ListServer server(1000000);  // objects in the listing
//   if (!server.start()) return 1;
//   std::string endpoint = server.endpoint();
//   std::string key = bench::ListServer::key_of(42);
//
// With Dialect::S3 the pages are the S3-style ListObjectsV2 XML of the
// generic peers (the same keys, sizes, etags and times), for comparing them
// on the same listing.
#pragma once

#include "upload_server.h"

namespace bench {

class ListServer {
 public:
  static constexpr int kPage = 1000;
  static constexpr int kDigits = 7;

  explicit ListServer(std::int64_t objects, Dialect dialect = Dialect::Yorv)
      : objects_(objects), dialect_(dialect) {
    listen_fd_ = loopback_http::listen_on_loopback(port_, 64);
  }
  ~ListServer() { stop(); }
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  // The key of object `index`: a dataset-like path of 55 bytes.
  static std::string key_of(std::int64_t index) {
    char key[96];
    std::snprintf(key, sizeof key, "datasets/training/shard-%03lld/part-%0*lld.snappy.parquet",
                  static_cast<long long>(index / 100000), kDigits,
                  static_cast<long long>(index));
    return key;
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  bool start() {
    if (listen_fd_ < 0) return false;
    pid_ = fork_child([this] { serve(); });
    if (pid_ < 0) return false;
    close_listener();
    return true;
  }

  double cpu_seconds() const { return loopback_http::child_cpu_seconds(pid_); }

  void stop() {
    close_listener();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    forget_child(pid_);
    pid_ = -1;
  }

 private:
  // One rendered page of kPage entries and where each key's shard and
  // number digits sit in it.
  struct Template {
    std::string contents;
    std::vector<std::size_t> shard_at;
    std::vector<std::size_t> number_at;
    std::vector<std::size_t> end_of;  // where each entry ends
  };

  static Template render(Dialect dialect) {
    Template page;
    page.contents.reserve(kPage * 300);
    for (int i = 0; i < kPage; ++i) {
      if (i > 0 && dialect == Dialect::Yorv) page.contents += ',';
      page.contents += dialect == Dialect::Yorv ? "{\"Key\":\"" : "<Contents><Key>";
      const std::string key = key_of(0);
      page.shard_at.push_back(page.contents.size() + key.find("shard-") + 6);
      page.number_at.push_back(page.contents.size() + key.find("part-") + 5);
      page.contents += key;
      if (dialect == Dialect::Yorv) {
        page.contents +=
            "\",\"LastModified\":\"2024-05-01T12:34:56.789Z\","
            "\"ETag\":\"\\\"9e107d9d372bb6826bd81d3542a419d6\\\"\",\"Size\":1048576,"
            "\"StorageClass\":\"STANDARD\",\"HashCrc64ecma\":\"9876543210123456789\","
            "\"UserMeta\":[],\"Type\":\"Normal\"}";
      } else {
        page.contents +=
            "</Key><LastModified>2024-05-01T12:34:56.789Z</LastModified>"
            "<ETag>&quot;9e107d9d372bb6826bd81d3542a419d6&quot;</ETag><Size>1048576</Size>"
            "<StorageClass>STANDARD</StorageClass></Contents>";
      }
      page.end_of.push_back(page.contents.size());
    }
    return page;
  }

  static void write_digits(char* at, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }

  // The page that starts at object `first`; a shorter last page is cut
  // from the template at an entry boundary.
  std::string page_of(const Template& page, std::int64_t first) const {
    const std::int64_t count = std::min<std::int64_t>(kPage, objects_ - first);
    const bool truncated = first + count < objects_;
    const std::string next = "p" + std::to_string(first + count);
    std::string body;
    if (dialect_ == Dialect::Yorv) {
      body = "{\"Name\":\"bench\",\"Prefix\":\"\",\"MaxKeys\":1000,\"Delimiter\":\"\",";
      body += truncated ? "\"IsTruncated\":true," : "\"IsTruncated\":false,";
      body += "\"KeyCount\":" + std::to_string(count) + ",";
      if (truncated) body += "\"NextContinuationToken\":\"" + next + "\",";
      body += "\"CommonPrefixes\":[],\"Contents\":[";
    } else {
      body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bench</Name><Prefix></Prefix>"
          "<MaxKeys>1000</MaxKeys>";
      body += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
      body += "<KeyCount>" + std::to_string(count) + "</KeyCount>";
      if (truncated) body += "<NextContinuationToken>" + next + "</NextContinuationToken>";
    }
    const std::size_t base = body.size();
    body.append(page.contents, 0, count == 0 ? 0 : page.end_of[count - 1]);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t number = first + i;
      write_digits(body.data() + base + page.shard_at[i], number / 100000, 3);
      write_digits(body.data() + base + page.number_at[i], number, kDigits);
    }
    body += dialect_ == Dialect::Yorv ? "]}" : "</ListBucketResult>";
    return body;
  }

  [[noreturn]] void serve() {
    auto page = std::make_shared<const Template>(render(dialect_));
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ::_exit(1);
      }
      std::thread([this, fd, page] { serve_connection(fd, *page); }).detach();
    }
  }

  void serve_connection(int fd, const Template& page) const {
    using namespace loopback_http;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Reader reader(fd);
    for (std::uint64_t number = 1;; ++number) {
      std::optional<Request> request = read_head(reader);
      if (!request || !read_body(reader, *request, false)) break;
      Response response;
      if (request->method == "GET" && request->query.count("list-type") != 0) {
        std::int64_t first = 0;
        auto token = request->query.find("continuation-token");
        if (token != request->query.end() && token->second.size() > 1) {
          first = std::strtoll(token->second.c_str() + 1, nullptr, 10);
        }
        response.body = page_of(page, std::clamp<std::int64_t>(first, 0, objects_));
      } else {
        response = upload_server_detail::error(
            400, "NotImplemented", request->method + " " + request->path, dialect_);
      }
      if (!send_all(fd, serialize(response, number))) break;
    }
    ::close(fd);
  }

  void close_listener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  std::int64_t objects_;
  Dialect dialect_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
