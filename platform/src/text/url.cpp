/*
 * Parses absolute URLs into components with a byte-at-a-time state machine and writes them back as
 * one normalized href. Url::parse builds a UrlParser, which cleans the input, runs the states from
 * scheme to fragment and fills a Url; hosts go to parse_host, while credentials, path, query and
 * fragment are percent-encoded with their own sets. rebuild_href joins the stored parts, so code
 * that changes a component must call it afterwards, as append_query_pairs does.
 */
#include "platform/text/url.h"

#include <algorithm>
#include <cstddef>
#include <expected>

#include "platform/codec/encoding.h"
#include "text/url_detail.h"

namespace platform {

using namespace url_detail;

namespace {

// The separator depends on whether out already holds text, so this can extend an existing query:
// "a=1" plus the pair b, 2 gives "a=1&b=2".
void append_form_pairs(std::string& out, const Url::QueryPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
}

// ---- schemes -----------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" is special but has no default port, so it ends at nullopt along with unknown schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- paths -------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

}  // namespace

const char* url_errc_message(UrlErrc code) noexcept {
  switch (code) {
    case UrlErrc::relative_url_without_base: return "relative URL without a base";
    case UrlErrc::empty_host: return "empty host";
    case UrlErrc::invalid_port: return "invalid port number";
    case UrlErrc::invalid_ipv4: return "invalid IPv4 address";
    case UrlErrc::invalid_ipv6: return "invalid IPv6 address";
    case UrlErrc::invalid_host_character: return "invalid host character";
    case UrlErrc::invalid_domain: return "invalid international domain name";
  }
  return "invalid URL";
}

// The standard's basic URL parser, without a base URL or a state override.
// The path is kept as its serialization: every segment preceded by "/".
class UrlParser {
 public:
  explicit UrlParser(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are removed.
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    input_.reserve(end - begin);
    for (char c : raw.substr(begin, end - begin)) {
      if (c != '\t' && c != '\n' && c != '\r') input_.push_back(c);
    }
  }

  // Call once per parser: it advances pointer_ through the input and moves url_ out at the end.
  Result<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Lies outside 0 to 255, the range at() returns for real bytes, so byte 0xFF cannot be mistaken
  // for the end.
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  // A segment separator: "/" always, "\" too for special schemes.
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_component(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  bool path_is_single_normalized_drive_letter() const {
    const std::string& p = url_.path_;
    return p.size() == 3 && p[0] == '/' && is_ascii_alpha(static_cast<unsigned char>(p[1])) &&
           p[2] == ':';
  }
  // Drops the last segment with its slash: "/a/b" becomes "/a". A file path that is just a drive,
  // "/C:", is kept, so ".." cannot climb above it.
  void shorten_path() {
    if (url_.scheme_ == "file" && path_is_single_normalized_drive_letter()) return;
    std::size_t last = url_.path_.rfind('/');
    if (last != std::string::npos) url_.path_.erase(last);
  }
  bool set_host(std::string_view text, bool is_opaque);

  static std::unexpected<Error> failure(UrlErrc code) {
    return make_error(Errc::parse, url_errc_message(code), static_cast<int>(code));
  }

  std::string input_;
  // Index of the byte being examined. A state that leaves its byte for the next state decrements
  // this, which cancels the loop's increment.
  std::ptrdiff_t pointer_ = 0;
  Url url_;
  // Settled once the scheme is complete; from then on it decides whether "\" separates, how the
  // host is parsed and which query set applies.
  bool special_ = false;
  // Meaningful only right after set_host returns false.
  UrlErrc host_error_ = UrlErrc::empty_host;
};

// Kind and text are stored together and only on success, so rebuild_href, which tests the kind
// before writing the text, sees a matching pair.
bool UrlParser::set_host(std::string_view text, bool is_opaque) {
  auto host = parse_host(text, is_opaque);
  if (!host) {
    host_error_ = host.error();
    return false;
  }
  url_.host_kind_ = host->kind;
  url_.host_ = std::move(host->text);
  return true;
}

Result<Url> UrlParser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::string query_buffer;

  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          return failure(UrlErrc::relative_url_without_base);
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          // A moved-from string has an unspecified value, and later states expect an empty buffer.
          buffer.clear();
          special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            // Skips the slash found by the lookahead, so the next state starts on the byte after
            // it.
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // Without a scheme the input is relative, and there is no base.
          return failure(UrlErrc::relative_url_without_base);
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          // With a single slash there is no authority: "foo:/x" goes straight to the path state
          // without passing through set_host.
          --pointer_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Only the last "@" ends the credentials; earlier ones are data.
          if (at_sign_seen) buffer.insert(0, "%40");
          // For "a@b@c" the username becomes "a%40b" and the host "c"; the inserted "%" is not in
          // kUserinfoSet, so it is not encoded again.
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ":" splits name from password; later ones are encoded, so "u:p:q@"
            // gives the password "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(ch), kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_component(c)) {
          if (at_sign_seen && buffer.empty()) return failure(UrlErrc::empty_host);
          pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons inside "[...]" belong to an IPv6 address, so only one outside the brackets starts
        // the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure(UrlErrc::empty_host);
          if (!set_host(buffer, !special_)) return failure(host_error_);
          buffer.clear();
          state = State::port;
        } else if (ends_component(c)) {
          --pointer_;
          if (special_ && buffer.empty()) return failure(UrlErrc::empty_host);
          if (!set_host(buffer, !special_)) return failure(host_error_);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_component(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Tested after each digit, which keeps a long run of digits from wrapping the 32-bit
              // value.
              if (port > 65535) return failure(UrlErrc::invalid_port);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer_;
        } else {
          return failure(UrlErrc::invalid_port);
        }
        break;

      case State::file:
        url_.host_kind_ = HostKind::empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment; the
            // buffer carries over into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            state = State::path_start;
          } else {
            if (!set_host(buffer, false)) return failure(host_error_);
            if (url_.host_ == "localhost") {
              url_.host_.clear();
              url_.host_kind_ = HostKind::empty;
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special_) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer_;
        }
        break;

      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          // At the end of the path a dot segment leaves a trailing slash: "/a/b/.." is shortened
          // to "/a" and then becomes "/a/". When another slash follows nothing is added, since the
          // next segment brings its own.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_ += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_ += '/';
          } else {
            // Applies to the first segment only, while path_ is still empty; "C|" is then stored
            // as "C:", the form shorten_path recognises.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_ += '/';
            url_.path_ += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // Only controls and bytes above 0x7E are encoded here; spaces and slashes stay as typed,
          // and dot segments are not resolved.
          append_encoded(url_.path_, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          append_encoded(*url_.query_, query_buffer, special_ ? kSpecialQuerySet : kQuerySet);
          query_buffer.clear();
          if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          query_buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  url_.rebuild_href();
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input) { return UrlParser(input).run(); }

// port_ is unset when the URL named its scheme's default, so the fallback brings back 80 or 443
// here; a scheme without a default yields nullopt.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::host_with_port() const {
  std::string out = host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

// An absent query and an empty one are told apart: nullopt without a "?", an empty view for a bare
// one. The view points into query_, so changing the URL can invalidate it.
std::optional<std::string_view> Url::query() const noexcept {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::origin() const {
  if (!is_special_scheme(scheme_) || scheme_ == "file") return "null";
  return scheme_ + "://" + host_with_port();
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  if (!query_) query_.emplace();
  append_form_pairs(*query_, pairs);
  rebuild_href();
}

void Url::rebuild_href() {
  href_.clear();
  href_.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() +
                path_.size() + (query_ ? query_->size() : 0) +
                (fragment_ ? fragment_->size() : 0) + 16);
  href_ += scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::none) {
    href_ += "//";
    // A password without a username still needs the "@", giving ":p@".
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without a host, "//" would read back as an authority.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::string form_urlencoded_serialize(const Url::QueryPairs& pairs) {
  std::string out;
  append_form_pairs(out, pairs);
  return out;
}

}  // namespace platform
