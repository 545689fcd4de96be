// A loopback HTTP/1.1 server for the upload benchmarks. It answers the calls
// of a multipart upload (create, part upload, complete, abort) the way the
// storage service does, and plain PUTs; it reads every body to the end and
// takes its CRC-64 as the bytes arrive, but keeps none of them.
//
// It runs in a child process of the benchmark, so its CPU time and memory
// are not counted as the client's, and it serves each connection on a
// thread of its own with blocking reads: a connection's thread only
// receives and checksums (ISA-L's CRC-64 runs at over 20 GB/s), so it keeps
// up with loopback TCP. cpu_seconds() and busiest_body_share() let a
// benchmark show that no server thread was saturated.
//
//   bench::UploadServer server({.size = n, .crc64 = c});  // what a plain PUT must carry
//   if (!server.start()) return 1;                        // forks the server
//   std::string url = server.url("/key");
//
// serve_object(size) (before start) also gives it one stored object, the
// same under every key: byte i is i % 251. Ranged GETs read it and part
// copies ("x-yorv-copy-source" with "x-yorv-copy-source-range") take their
// bytes from it on the server, as the service copies without a transfer.
//
// With Dialect::S3 it speaks the S3-style multipart protocol of the generic
// peers instead (XML answers and completion list), so that they upload the
// same bytes to the same server; with `check_completed` set, a completed
// object of another size or CRC-64 is refused there too. With
// Dialect::Drell it answers the Drell file paths (".../files/PATH" with its
// ":initiateMultipart", ":uploadPart", ":completeMultipart" and
// ":abortMultipart" actions; a POST or PUT without one is a whole file).
// Dialect::Inhouse is the in-house service's: the upload id in an envelope,
// parts answering X-Yorv-ETag, the completion list as plain text
// "1:etag,2:etag".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "loopback_http.h"
#include "served_object.h"
#include "platform/codec/crc.h"

namespace bench {

// The body a plain PUT must carry: any other is answered 400, so a client
// that sent other bytes fails.
struct ExpectedBody {
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;
  // Also refuse a completed multipart object of another size or CRC-64.
  bool check_completed = false;
};

// The protocol the server speaks: ours (JSON), the S3-style one (XML),
// Drell's (JSON, actions after the path) or the in-house one.
enum class Dialect { Yorv, S3, Drell, Inhouse };

namespace upload_server_detail {

using namespace loopback_http;

inline Response error(int status, const std::string& code, const std::string& message,
                      Dialect dialect = Dialect::Yorv) {
  if (dialect == Dialect::S3) {
    return {status,
            {},
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                "</Code><Message>" + message + "</Message></Error>"};
  }
  boost::json::object document;
  document["Code"] = code;
  document["Message"] = message;
  return {status, {}, boost::json::serialize(document)};
}

// The text of every <name>...</name> element of `xml`, in order.
inline std::vector<std::string> xml_elements(std::string_view xml, std::string_view name) {
  std::vector<std::string> found;
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  for (std::size_t at = xml.find(open); at != std::string_view::npos;
       at = xml.find(open, at)) {
    at += open.size();
    const std::size_t end = xml.find(close, at);
    if (end == std::string_view::npos) break;
    found.emplace_back(xml.substr(at, end - at));
    at = end + close.size();
  }
  return found;
}

// An ETag as the S3-style completion list writes it: quotes may come as
// the XML entity.
inline std::string xml_text(std::string text) {
  for (std::size_t at = text.find("&quot;"); at != std::string::npos;
       at = text.find("&quot;", at + 1)) {
    text.replace(at, 6, "\"");
  }
  return text;
}

// A part's ETag: its CRC-64 and size (the service's is an MD5, which would
// cost the server more CPU than the transfer).
inline std::string part_etag(const Body& body) {
  char text[48];
  std::snprintf(text, sizeof(text), "\"%016llx%08llx\"",
                static_cast<unsigned long long>(body.crc64),
                static_cast<unsigned long long>(body.size));
  return text;
}

struct StoredPart {
  std::string etag;
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;
};

// The uploads in progress, shared by the connection threads.
class Uploads {
 public:
  std::string open() {
    std::lock_guard lock(mutex_);
    std::string id = "upload" + std::to_string(++count_);
    uploads_[id];
    return id;
  }
  bool store(const std::string& id, std::int64_t number, StoredPart part) {
    std::lock_guard lock(mutex_);
    auto upload = uploads_.find(id);
    if (upload == uploads_.end()) return false;
    upload->second[number] = std::move(part);
    return true;
  }
  // Takes the upload out; nullopt when there is none of that id.
  std::optional<std::map<std::int64_t, StoredPart>> close(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto upload = uploads_.find(id);
    if (upload == uploads_.end()) return std::nullopt;
    auto parts = std::move(upload->second);
    uploads_.erase(upload);
    return parts;
  }

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::map<std::string, std::map<std::int64_t, StoredPart>> uploads_;
};

inline std::string key_of(const Request& request) {
  return request.path.size() > 1 ? request.path.substr(1) : std::string();
}

// The upload id of a multipart call, by either spelling of its name.
inline std::string upload_id_of(const Request& request) {
  return request.has_query("uploadId") ? request.query.at("uploadId")
                                       : request.query.at("uploadID");
}

inline Response create_upload(Uploads& uploads, const Request& request, Dialect dialect) {
  if (dialect == Dialect::S3) {
    return {200,
            {},
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>"
            "<Bucket>bench</Bucket><Key>" +
                key_of(request) + "</Key><UploadId>" + uploads.open() +
                "</UploadId></InitiateMultipartUploadResult>"};
  }
  boost::json::object answer;
  if (dialect == Dialect::Inhouse) {
    answer["success"] = 0;
    answer["payload"] = boost::json::object{{"uploadID", uploads.open()}};
    return {200, {}, boost::json::serialize(answer)};
  }
  answer["Bucket"] = "bench";
  answer["Key"] = key_of(request);
  answer["UploadId"] = uploads.open();
  return {200, {}, boost::json::serialize(answer)};
}

inline Response upload_part(Uploads& uploads, const Request& request, const Body& body,
                            Dialect dialect) {
  std::int64_t number = std::atoll(request.query.at("partNumber").c_str());
  if (number < 1 || number > 10000) {
    return error(400, "InvalidArgument", "bad part number", dialect);
  }
  StoredPart part{part_etag(body), body.size, body.crc64};
  Response response{
      200, {{"ETag", part.etag}, {"x-yorv-hash-crc64ecma", std::to_string(body.crc64)}}, {}};
  if (dialect == Dialect::Inhouse) response.headers.emplace_back("X-Yorv-ETag", part.etag);
  if (!uploads.store(upload_id_of(request), number, std::move(part))) {
    return error(404, "NoSuchUpload", "no such upload", dialect);
  }
  return response;
}

using PartList = std::vector<std::pair<std::int64_t, std::string>>;

// The {"Parts": [{"PartNumber": n, "ETag": "..."}, ...]} of a JSON
// completion body; false when there is none or an entry is malformed.
inline bool json_part_list(const std::string& text, PartList& listed) {
  boost::system::error_code parse_error;
  boost::json::value document = boost::json::parse(text, parse_error);
  const boost::json::array* list = nullptr;
  if (!parse_error && document.is_object()) {
    if (const auto* member = document.as_object().if_contains("Parts")) {
      list = member->if_array();
    }
  }
  if (list == nullptr || list->empty()) return false;
  for (const boost::json::value& item : *list) {
    const auto* entry = item.if_object();
    const auto* number = entry ? entry->if_contains("PartNumber") : nullptr;
    const auto* etag = entry ? entry->if_contains("ETag") : nullptr;
    if (!number || !number->is_int64() || !etag || !etag->is_string()) return false;
    listed.emplace_back(number->as_int64(), std::string(etag->as_string()));
  }
  return true;
}

struct Joined {
  std::uint64_t crc64 = 0;
  std::uint64_t size = 0;
  boost::json::array completed;
};

// The object the listed parts (ascending, with their ETags) make; the
// refusal when they cannot make it or make another than `expected` asks.
inline std::optional<Response> join_parts(const std::map<std::int64_t, StoredPart>& parts,
                                          const PartList& listed, const ExpectedBody& expected,
                                          Dialect dialect, Joined& joined) {
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [number, etag] = listed[i];
    if (i > 0 && number <= listed[i - 1].first) {
      return error(400, "InvalidPartOrder", "parts not in ascending order", dialect);
    }
    auto part = parts.find(number);
    if (part == parts.end() || part->second.etag != etag) {
      return error(400, "InvalidPart", "part " + std::to_string(number) + " not uploaded",
                   dialect);
    }
    joined.crc64 = platform::crc64_combine(joined.crc64, part->second.crc64, part->second.size);
    joined.size += part->second.size;
    boost::json::object entry;
    entry["PartNumber"] = number;
    entry["ETag"] = etag;
    entry["Size"] = part->second.size;
    joined.completed.emplace_back(std::move(entry));
  }
  if (expected.check_completed &&
      (joined.size != expected.size || joined.crc64 != expected.crc64)) {
    return error(400, "BadDigest",
                 "completed " + std::to_string(joined.size) + " bytes with CRC-64 " +
                     std::to_string(joined.crc64),
                 dialect);
  }
  return std::nullopt;
}

// Joins the listed parts (ascending, with their ETags) or, with the
// complete-all header, every part; answers the object's combined CRC-64.
inline Response complete_upload(Uploads& uploads, const Request& request, const Body& body,
                                const ExpectedBody& expected, Dialect dialect) {
  auto parts = uploads.close(upload_id_of(request));
  if (!parts) return error(404, "NoSuchUpload", "no such upload", dialect);
  PartList listed;
  if (dialect == Dialect::Inhouse) {
    std::string_view text = body.kept;
    while (!text.empty()) {
      const std::string_view item = text.substr(0, text.find(','));
      text.remove_prefix(std::min(text.size(), item.size() + 1));
      const std::size_t colon = item.find(':');
      if (colon == std::string_view::npos) return error(400, "InvalidArgument", "bad part list");
      listed.emplace_back(std::atoll(std::string(item.substr(0, colon)).c_str()),
                          std::string(item.substr(colon + 1)));
    }
  } else if (dialect == Dialect::S3) {
    const std::vector<std::string> numbers = xml_elements(body.kept, "PartNumber");
    const std::vector<std::string> etags = xml_elements(body.kept, "ETag");
    if (numbers.empty() || numbers.size() != etags.size()) {
      return error(400, "MalformedXML", "bad part list", dialect);
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      listed.emplace_back(std::atoll(numbers[i].c_str()), xml_text(etags[i]));
    }
  } else if (request.header("x-yorv-complete-all") == "yes") {
    for (const auto& [number, part] : *parts) listed.emplace_back(number, part.etag);
  } else if (!json_part_list(body.kept, listed)) {
    return error(400, "MalformedJSON", "no part list or a bad part entry");
  }
  Joined joined;
  if (auto refused = join_parts(*parts, listed, expected, dialect, joined)) return *refused;
  const std::uint64_t crc = joined.crc64;
  char etag[48];
  std::snprintf(etag, sizeof(etag), "\"%016llx-%zu\"", static_cast<unsigned long long>(crc),
                listed.size());
  if (dialect == Dialect::S3) {
    return {200,
            {},
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>"
            "<Location>http://" +
                request.header("host") + request.path + "</Location><Bucket>bench</Bucket><Key>" +
                key_of(request) + "</Key><ETag>" + etag +
                "</ETag></CompleteMultipartUploadResult>"};
  }
  if (dialect == Dialect::Inhouse) {
    return {200, {{"ETag", etag}, {"x-yorv-hash-crc64ecma", std::to_string(crc)}}, {}};
  }
  boost::json::object answer;
  answer["Bucket"] = "bench";
  answer["Key"] = key_of(request);
  answer["ETag"] = etag;
  answer["Location"] = "http://" + request.header("host") + request.path;
  answer["CompletedParts"] = std::move(joined.completed);
  return {200, {{"x-yorv-hash-crc64ecma", std::to_string(crc)}}, boost::json::serialize(answer)};
}

// A ranged read of the served object (a whole one without a range).
inline Response get_served(const ServedObject& served, const Request& request) {
  std::uint64_t first = 0;
  std::uint64_t end = served.size();
  Response response{200, {}, {}};
  if (const std::string range = request.header("range"); !range.empty()) {
    auto parsed = byte_range(range, served.size());
    if (!parsed) return error(416, "InvalidRange", "range " + range);
    std::tie(first, end) = *parsed;
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(end - 1) + "/" +
                                                       std::to_string(served.size()));
  }
  response.headers.emplace_back("ETag", ServedObject::kEtag);
  response.headers.emplace_back("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
  response.headers.emplace_back("x-yorv-hash-crc64ecma", std::to_string(served.crc64()));
  response.body.reserve(static_cast<std::size_t>(end - first));
  served.for_each_piece(first, end, [&](std::string_view data) { response.body.append(data); });
  return response;
}

// A part copied from a range of the served object, without a transfer.
inline Response copy_part(Uploads& uploads, const ServedObject& served, const Request& request) {
  std::uint64_t first = 0;
  std::uint64_t end = served.size();
  if (const std::string range = request.header("x-yorv-copy-source-range"); !range.empty()) {
    auto parsed = byte_range(range, served.size());
    if (!parsed) return error(400, "InvalidArgument", "copy range " + range);
    std::tie(first, end) = *parsed;
  }
  Body copied;
  copied.size = end - first;
  copied.crc64 = served.range_crc64(first, end);
  StoredPart part{part_etag(copied), copied.size, copied.crc64};
  const std::string etag = part.etag;
  const std::int64_t number = std::atoll(request.query.at("partNumber").c_str());
  if (!uploads.store(request.query.at("uploadId"), number, std::move(part))) {
    return error(404, "NoSuchUpload", "no such upload");
  }
  boost::json::object answer;
  answer["ETag"] = etag;
  answer["LastModified"] = "2024-01-01T00:00:00.000Z";
  return {200, {{"x-yorv-hash-crc64ecma", std::to_string(copied.crc64)}},
          boost::json::serialize(answer)};
}

inline Response plain_put(const ExpectedBody& expected, const Body& body, Dialect dialect) {
  if (body.size != expected.size || body.crc64 != expected.crc64) {
    return error(
        400, "BadDigest",
        "got " + std::to_string(body.size) + " bytes with CRC-64 " + std::to_string(body.crc64),
        dialect);
  }
  return {
      200, {{"ETag", part_etag(body)}, {"x-yorv-hash-crc64ecma", std::to_string(body.crc64)}}, {}};
}

// --- Drell's file paths ---

// The action after the last ":" of the path's last segment ("" for none);
// a ":" inside a name comes percent-encoded.
inline std::string drell_action(const Request& request) {
  const std::size_t slash = request.path.rfind('/');
  const std::size_t colon = request.path.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {};
  return request.path.substr(colon + 1);
}

// The file path as sent (after ".../files/", without the action).
inline std::string drell_file_path(const Request& request) {
  std::string path = request.path;
  const std::string action = drell_action(request);
  if (!action.empty()) path.resize(path.size() - action.size() - 1);
  const std::size_t files = path.find("/files/");
  return files == std::string::npos ? path : path.substr(files + 7);
}

inline Response drell_json(boost::json::object answer) {
  return {200, {}, boost::json::serialize(answer)};
}

inline Response drell_request(Uploads& uploads, const Request& request, const Body& body,
                              const ExpectedBody& expected) {
  const std::string action = drell_action(request);
  boost::json::object answer;
  answer["FilePath"] = drell_file_path(request);
  if (request.method == "POST" && action == "initiateMultipart") {
    answer["UploadId"] = uploads.open();
    return drell_json(std::move(answer));
  }
  if (request.method == "PUT" && action == "uploadPart") {
    const std::int64_t number = std::atoll(
        request.query.count("partNumber") ? request.query.at("partNumber").c_str() : "0");
    if (number < 1 || number > 10000) return error(400, "InvalidArgument", "bad part number");
    StoredPart part{part_etag(body), body.size, body.crc64};
    answer["PartNumber"] = number;
    answer["ETag"] = part.etag;
    answer["HashCrc64Ecma"] = body.crc64;
    const std::string id = request.query.count("uploadId") ? request.query.at("uploadId") : "";
    if (!uploads.store(id, number, std::move(part))) {
      return error(404, "NoSuchUpload", "no such upload");
    }
    return drell_json(std::move(answer));
  }
  if (request.method == "POST" && action == "completeMultipart") {
    boost::system::error_code parse_error;
    boost::json::value document = boost::json::parse(body.kept, parse_error);
    const boost::json::value* id = nullptr;
    if (!parse_error && document.is_object()) id = document.as_object().if_contains("UploadId");
    if (id == nullptr || !id->is_string()) return error(400, "MalformedJSON", "no UploadId");
    auto parts = uploads.close(std::string(id->as_string()));
    if (!parts) return error(404, "NoSuchUpload", "no such upload");
    PartList listed;
    if (!json_part_list(body.kept, listed)) {
      return error(400, "MalformedJSON", "no part list or a bad part entry");
    }
    Joined joined;
    if (auto refused = join_parts(*parts, listed, expected, Dialect::Drell, joined)) {
      return *refused;
    }
    answer["Size"] = joined.size;
    answer["Etag"] = part_etag(Body{joined.size, joined.crc64, {}});
    answer["HashCrc64Ecma"] = joined.crc64;
    return drell_json(std::move(answer));
  }
  if (request.method == "DELETE" && action == "abortMultipart") {
    const std::string id = request.query.count("uploadId") ? request.query.at("uploadId") : "";
    if (!uploads.close(id)) return error(404, "NoSuchUpload", "no such upload");
    return drell_json(std::move(answer));
  }
  if ((request.method == "POST" || request.method == "PUT") && action.empty()) {
    if (body.size != expected.size || body.crc64 != expected.crc64) {
      return plain_put(expected, body, Dialect::Drell);
    }
    answer["Size"] = body.size;
    answer["Etag"] = part_etag(body);
    answer["HashCrc64Ecma"] = body.crc64;
    return drell_json(std::move(answer));
  }
  return error(400, "NotImplemented", request.method + " " + request.path);
}

inline void serve_connection(int fd, Uploads& uploads, ExpectedBody expected, SharedStats& stats,
                             Dialect dialect, const ServedObject& served) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  Reader reader(fd);
  for (std::uint64_t number = 1;; ++number) {
    std::optional<Request> request = read_head(reader);
    if (!request) break;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    // Both the SDK (above its threshold) and curl ask before sending a
    // large body; every request here is accepted.
    if (lower(request->header("expect")) == "100-continue" &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    const bool drell = dialect == Dialect::Drell;
    const bool multipart = request->has_query("uploadId") || request->has_query("uploadID");
    const bool is_completion = drell ? drell_action(*request) == "completeMultipart"
                                     : request->method == "POST" && multipart;
    std::optional<Body> body = read_body(reader, *request, is_completion);
    if (!body) break;
    if (body->size >= (1u << 20)) {
      note_body_share(
          stats, thread_cpu_seconds() - cpu_start,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    }
    Response response;
    if (drell) {
      response = drell_request(uploads, *request, *body, expected);
    } else if (request->method == "POST" && request->has_query("uploads")) {
      response = create_upload(uploads, *request, dialect);
    } else if (request->method == "PUT" && multipart && request->has_query("partNumber") &&
               !request->header("x-yorv-copy-source").empty()) {
      response = copy_part(uploads, served, *request);
    } else if (request->method == "PUT" && multipart && request->has_query("partNumber")) {
      response = upload_part(uploads, *request, *body, dialect);
    } else if (is_completion) {
      response = complete_upload(uploads, *request, *body, expected, dialect);
    } else if (request->method == "DELETE" && multipart) {
      response = uploads.close(upload_id_of(*request))
                     ? Response{204, {}, {}}
                     : error(404, "NoSuchUpload", "no such upload", dialect);
    } else if (request->method == "PUT" && !multipart) {
      response = plain_put(expected, *body, dialect);
    } else if (request->method == "GET" && served.size() > 0) {
      response = get_served(served, *request);
    } else {
      response = error(400, "NotImplemented", request->method + " " + request->path, dialect);
    }
    if (!send_all(fd, serialize(response, number))) break;
    if (lower(request->header("connection")) == "close") break;
  }
  ::close(fd);
}

}  // namespace upload_server_detail

class UploadServer {
 public:
  explicit UploadServer(ExpectedBody put, Dialect dialect = Dialect::Yorv)
      : put_(put), dialect_(dialect) {
    listen_fd_ = loopback_http::listen_on_loopback(port_, 64);
    if (listen_fd_ < 0) return;
    void* page = ::mmap(nullptr, sizeof(loopback_http::SharedStats), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      close_listener();
      return;
    }
    stats_ = new (page) loopback_http::SharedStats();
  }
  ~UploadServer() {
    stop();
    if (stats_ != nullptr) ::munmap(stats_, sizeof(loopback_http::SharedStats));
  }
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // Gives the server its stored object; call before start().
  void serve_object(std::uint64_t size) { served_size_ = size; }

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return endpoint() + path; }
  pid_t pid() const { return pid_; }

  // Forks the child that serves until stop() or until we die. Call it
  // before this process starts threads: the child only runs the server.
  bool start() {
    if (listen_fd_ < 0) return false;
    pid_ = fork_child([this] { serve(); });
    if (pid_ < 0) return false;
    close_listener();
    return true;
  }

  // CPU seconds the child has used so far (every thread, ended ones too).
  double cpu_seconds() const { return loopback_http::child_cpu_seconds(pid_); }

  // The busiest a connection thread was while it received a large body:
  // its CPU time over the wall time from the request head to the body's
  // last byte, the highest since the last reset. Near 1, the server limits
  // the upload.
  double busiest_body_share() const {
    return stats_ ? static_cast<double>(stats_->busiest_permille.load()) / 1000.0 : 0;
  }
  void reset_busiest_body_share() {
    if (stats_) stats_->busiest_permille.store(0);
  }

  // Ends the child; returns the CPU seconds it used in all.
  double stop() {
    close_listener();
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    rusage usage{};
    if (!wait_child(pid_, std::chrono::seconds(10), status, usage)) {
      std::fprintf(stderr, "upload server did not stop on SIGTERM: killed\n");
    }
    pid_ = -1;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

 private:
  [[noreturn]] void serve() {
    auto uploads = std::make_shared<upload_server_detail::Uploads>();
    auto served = std::make_shared<const upload_server_detail::ServedObject>(served_size_);
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ::_exit(1);
      }
      std::thread([fd, uploads, put = put_, stats = stats_, dialect = dialect_, served] {
        upload_server_detail::serve_connection(fd, *uploads, put, *stats, dialect, *served);
      }).detach();
    }
  }

  void close_listener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  ExpectedBody put_;
  Dialect dialect_;
  std::uint64_t served_size_ = 0;
  loopback_http::SharedStats* stats_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
