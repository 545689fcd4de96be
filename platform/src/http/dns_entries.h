#pragma once
// What one multi handle's DNS cache holds of the client's own answers.
//
// Curl must never resolve a request's name itself: every request to a
// name carries the client resolver's answer as a CURLOPT_RESOLVE entry,
// unless the multi handle's cache surely holds that very answer already. Curl keeps such an
// entry (one without a leading "+") in the multi handle's cache for good,
// and a later entry for the same name and port replaces it; parsing and
// storing it again costs more than the rest of the request's setup, so it
// is handed over only when needed.
//
// An entry counts as held once a transfer that carried it ran to its end:
// curl takes the entry in when it starts the transfer, before it connects.
// While transfers carrying different answers for the same name are under
// way, which of them curl took in last is not known, and none counts as
// held until all of them are over. All on the multi handle's strand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace platform::http::detail {

// The resolver's answer for the host and port a transfer connects to.
struct NameAnswer {
  std::string host;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
};

// "host:port:addr1,[addr6]", the CURLOPT_RESOLVE form of `answer`.
std::string resolve_entry(const NameAnswer& answer);

class DnsEntries {
 public:
  // Whether a transfer with `answer` must carry it; if so, the transfer
  // counts as under way until settled() is called for it.
  bool must_carry(const NameAnswer& answer);
  // A transfer that carried `answer` is over; `ran` when curl ran it to
  // its end (so took its entry in), false when it was taken out before.
  void settled(const NameAnswer& answer, bool ran);

 private:
  struct Name {
    std::vector<boost::asio::ip::address> addresses;  // the last answer carried
    bool held = false;                                // curl's cache holds `addresses`
    std::size_t carriers = 0;                         // transfers carrying one, under way
    bool mixed = false;                               // they carry different answers
  };
  struct Key {
    std::string host;
    std::uint16_t port;
  };
  struct KeyView {
    std::string_view host;
    std::uint16_t port;
  };
  // Looked up without copying the host.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& key) const noexcept {
      return std::hash<std::string_view>()(key.host) ^ (std::size_t{key.port} << 1);
    }
    std::size_t operator()(const Key& key) const noexcept {
      return (*this)(KeyView{key.host, key.port});
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const Key& key) noexcept { return {key.host, key.port}; }
    static KeyView view(const KeyView& key) noexcept { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a).host == view(b).host && view(a).port == view(b).port;
    }
  };
  // Names with nothing under way are forgotten past this many (they are
  // then carried again once): the client may reach very many names.
  static constexpr std::size_t kMaxNames = 4096;

  std::unordered_map<Key, Name, KeyHash, KeyEqual> names_;
};

}  // namespace platform::http::detail
