// The emulator with its in-house face (tests/emulator/inhouse.py) on
// `faces` ports of their own and, when asked, the discovery agent and
// naming service stand-ins, for C++ tests of the in-house SDK and backend.
//
//   yorv_test::InhouseEmulator emulator(3);
//   ASSERT_TRUE(emulator.ok()) << emulator.error();
//   emulator.register_service("svc", emulator.faces(), {100, 100, 0});
//   emulator.set_naming("bkt", "svc");
//   emulator.inject_inhouse(R"({"status": 503})", emulator.faces()[0]);
//   std::vector<yorv_test::LoggedRequest> log = emulator.inhouse_requests();
//
// It signs with the one credential set kAccessKey / kSecretKey.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator_process.h"
#include "platform/json/parse.h"
#include "request_log.h"

namespace yorv_test {

// Starts the emulator as a child process and steers it through its admin API. The constructor asks
// the running child once for its ports and keeps them as plain numbers, so a test checks ok()
// before it uses an address or a port. Methods that change something build a path and perhaps a
// JSON body, make one blocking exchange and reduce the answer to a bool; those that read fetch a
// log and parse it anew on each call. Faults, services, naming answers and logs live in the child,
// which is why methods that alter them are const here.
class InhouseEmulator {
 public:
  static constexpr std::string_view kAccessKey = "INHOUSEAK";
  static constexpr std::string_view kSecretKey = "INHOUSESK";

  explicit InhouseEmulator(int faces = 1, bool discovery = true,
                           std::vector<std::string> extra = {})
      : process_(arguments(faces, discovery, std::move(extra))) {
    // Without a running child there is nothing to ask: the ports stay empty or 0, and error()
    // passes on the process's own message.
    if (!process_.ok()) return;
    const AdminResponse described = process_.admin("GET", "inhouse");
    auto parsed = platform::json::parse_strict(described.body);
    // The order matters: `parsed` is dereferenced only once it is known to hold a value, and
    // as_object() below needs an object.
    if (described.status != 200 || !parsed || !parsed->is_object()) {
      error_ = "cannot read the in-house ports: " + described.body;
      return;
    }
    const auto& object = parsed->as_object();
    for (const auto& port : object.at("faces").as_array()) {
      faces_.push_back(static_cast<std::uint16_t>(port.as_int64()));
    }
    // Both keys are read whether or not `discovery` was asked for, so the answer must hold an
    // integer under each; at() and as_int64() throw otherwise.
    agent_port_ = static_cast<std::uint16_t>(object.at("agent").as_int64());
    naming_port_ = static_cast<std::uint16_t>(object.at("naming").as_int64());
  }

  // A child that runs but reported no face is not ok either.
  bool ok() const { return process_.ok() && error_.empty() && !faces_.empty(); }
  // `error_` is set only after the process has started well, so the two messages never compete.
  std::string error() const { return error_.empty() ? process_.error() : error_; }
  EmulatorProcess& process() { return process_; }
  const EmulatorProcess& process() const { return process_; }

  const std::vector<std::uint16_t>& faces() const { return faces_; }
  std::uint16_t agent_port() const { return agent_port_; }
  std::uint16_t naming_port() const { return naming_port_; }
  // "127.0.0.1:PORT" of face `index`.
  std::string face_address(std::size_t index = 0) const {
    // at() throws for an index past the reported faces, which includes index 0 after a failed
    // start.
    return "127.0.0.1:" + std::to_string(faces_.at(index));
  }
  std::string agent_address() const { return "127.0.0.1:" + std::to_string(agent_port_); }

  bool reset() const { return process_.reset(); }
  bool create_bucket(std::string_view bucket) const {
    // The name goes into the path as it stands, without percent-encoding, so it must already be
    // valid there.
    return ok_status(process_.admin("PUT", "buckets/" + std::string(bucket), "", "text/plain"));
  }

  // A fault of the public face's form; `port` limits it to one face.
  bool inject_inhouse(std::string_view fault_json, std::optional<std::uint16_t> port = {}) const {
    std::string body(fault_json);
    // The last brace closes the outer object even when members nest, so the port lands at the top
    // level: {"status": 503} with port 4001 is sent as {"status": 503, "port": 4001}. The leading
    // comma requires `fault_json` to have at least one member.
    if (port) body.insert(body.rfind('}'), ", \"port\": " + std::to_string(*port));
    return ok_status(process_.admin("POST", "inhouse/faults", body));
  }
  // Ends the faults, and with them the waits of held answers.
  bool clear_inhouse_faults() const {
    return ok_status(process_.admin("DELETE", "inhouse/faults"));
  }
  std::vector<LoggedRequest> inhouse_requests() const {
    auto log = read_request_log(process_.admin("GET", "inhouse/requests").body);
    if (!log) {
      ADD_FAILURE() << log.error();
      return {};
    }
    return std::move(*log);
  }
  // The port of each logged request, in order.
  std::vector<std::uint16_t> inhouse_ports() const {
    // An answer that does not parse gives an empty list and records no test failure, unlike
    // inhouse_requests().
    std::vector<std::uint16_t> ports;
    auto parsed = platform::json::parse_strict(process_.admin("GET", "inhouse/requests").body);
    if (!parsed) return ports;
    for (const auto& record : parsed->as_object().at("requests").as_array()) {
      ports.push_back(static_cast<std::uint16_t>(record.as_object().at("port").as_int64()));
    }
    return ports;
  }
  bool clear_inhouse_requests() const {
    return ok_status(process_.admin("DELETE", "inhouse/requests"));
  }
  bool set_face(std::uint16_t port, bool up) const {
    return ok_status(process_.admin("PUT", "inhouse/faces/" + std::to_string(port),
                                    up ? R"({"up": true})" : R"({"up": false})"));
  }

  // Registers `name` with the agent: one endpoint per port, with the weight
  // tag given (absent for an empty text).
  bool register_service(std::string_view name, const std::vector<std::uint16_t>& ports,
                        const std::vector<std::string>& weights = {}) const {
    boost::json::array endpoints;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      boost::json::object endpoint{{"port", ports[i]}};
      // Weights pair with ports by position and are sent as JSON strings; a shorter list leaves
      // the remaining endpoints untagged. Ports {7001, 7002, 7003} with weights {"100", ""} tag
      // only 7001.
      if (i < weights.size() && !weights[i].empty()) endpoint["weight"] = weights[i];
      endpoints.push_back(std::move(endpoint));
    }
    boost::json::object document{{"endpoints", std::move(endpoints)}};
    return ok_status(process_.admin("PUT", "inhouse/agent/services/" + std::string(name),
                                    boost::json::serialize(document)));
  }
  bool fail_service(std::string_view name, int status, std::string_view body) const {
    // Goes to the same path as register_service(), but with no endpoints and with the status and
    // body to answer; serialize() escapes `body` as a JSON string.
    boost::json::object document{
        {"endpoints", boost::json::array()}, {"status", status}, {"body", body}};
    return ok_status(process_.admin("PUT", "inhouse/agent/services/" + std::string(name),
                                    boost::json::serialize(document)));
  }
  int agent_request_count() const {
    auto parsed =
        platform::json::parse_strict(process_.admin("GET", "inhouse/agent/requests").body);
    // -1 tells an unreadable answer from a log with no requests, which gives 0.
    return parsed ? static_cast<int>(parsed->as_object().at("requests").as_array().size()) : -1;
  }
  // The agent's log: each request's query and headers.
  boost::json::array agent_requests() const {
    auto parsed =
        platform::json::parse_strict(process_.admin("GET", "inhouse/agent/requests").body);
    // The conditional yields an array by value, so the result is a copy that outlives the local
    // `parsed`.
    return parsed ? parsed->as_object().at("requests").as_array() : boost::json::array();
  }
  bool clear_agent_requests() const {
    return ok_status(process_.admin("DELETE", "inhouse/agent/requests"));
  }

  // The naming service's answer for `bucket`: one entry naming `quib`.
  bool set_naming(std::string_view bucket, std::string_view quib, std::int64_t update_time = 1,
                  std::string_view idc = "", std::string_view cluster = "") const {
    boost::json::object entry{{"quib", quib}, {"weight", 100}, {"idc", idc}, {"cluster", cluster}};
    // Boost.JSON turns a braced list of string-keyed pairs into an object, while the explicit
    // array keeps the single entry in a list. For quib "svc" and the defaults, "quib_info" holds
    // "quib": [{"quib": "svc", "weight": 100, "idc": "", "cluster": ""}], "endpoint_weight": 100
    // and "update_time": 1.
    boost::json::object document{{"quib_info",
                                  {{"quib", boost::json::array{entry}},
                                   {"endpoint_weight", 100},
                                   {"update_time", update_time}}}};
    return ok_status(process_.admin("PUT", "inhouse/naming/" + std::string(bucket),
                                    boost::json::serialize(document)));
  }
  bool set_naming_document(std::string_view bucket, std::string_view document) const {
    // Sends the text unchanged to the path set_naming() uses, so a test can choose a document of
    // any shape.
    return ok_status(process_.admin("PUT", "inhouse/naming/" + std::string(bucket), document));
  }
  int naming_request_count() const {
    auto parsed =
        platform::json::parse_strict(process_.admin("GET", "inhouse/naming/requests").body);
    return parsed ? static_cast<int>(parsed->as_object().at("requests").as_array().size()) : -1;
  }

 private:
  // Static because it runs in the initialiser list, before any member exists. The caller's extras
  // come after the fixed options.
  static std::vector<std::string> arguments(int faces, bool discovery,
                                            std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--inhouse-faces",      std::to_string(faces), "--ak", std::string(kAccessKey), "--sk",
        std::string(kSecretKey)};
    if (discovery) args.emplace_back("--discovery");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static bool ok_status(const AdminResponse& answer) {
    // A failed exchange leaves status 0, so it counts as a refusal too.
    return answer.status >= 200 && answer.status < 300;
  }

  // Owns the child: destroying this object stops it, and the port numbers below then lead to no
  // server of this object.
  EmulatorProcess process_;
  std::string error_;
  std::vector<std::uint16_t> faces_;
  std::uint16_t agent_port_ = 0;
  std::uint16_t naming_port_ = 0;
};

}  // namespace yorv_test
