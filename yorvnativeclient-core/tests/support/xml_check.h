/*
 * Judges a document in three passes that share one input view: control bytes first, then UTF-8
 * sequences, then a cursor scan that follows the markup. An encoding problem is therefore reported
 * ahead of a tag problem that stands earlier in the text. The scan keeps the names of the open
 * elements on a stack and returns at the first problem. Text extraction is a separate plain string
 * search that checks nothing itself, so it suits documents that have already passed the check.
 */
#pragma once
// A small well-formedness check of XML documents (the SVG flame graphs):
// one root element, matched tags, quoted attributes, known entities, no raw
// markup characters in text, valid UTF-8 and no control characters.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yorvnativeclient_core::testing {

// The first problem found, or "" for a well-formed document.
inline std::string xml_problem(std::string_view xml) {
  // Names of the elements opened and not yet closed, innermost last; empty means the cursor is
  // outside the root.
  std::vector<std::string> open;
  bool root_seen = false;
  std::size_t i = 0;
  auto at = [&](std::string_view text) { return xml.substr(i, text.size()) == text; };
  auto where = [&] { return " at byte " + std::to_string(i); };
  // Expects the cursor on '&'. On success it moves the cursor past the ';', so the caller must not
  // advance again; on failure the cursor stays put and where() names the '&'.
  auto check_entity = [&]() -> std::string {
    const std::size_t end = xml.find(';', i);
    if (end == std::string_view::npos) return "unterminated entity" + where();
    const std::string_view name = xml.substr(i + 1, end - i - 1);
    if (name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "apos" &&
        !(name.size() > 1 && name[0] == '#')) {
      return "unknown entity &" + std::string(name) + ";" + where();
    }
    i = end + 1;
    return "";
  };
  for (const char c : xml) {
    // char may be signed, and then UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t') return "control character in document";
  }
  for (std::size_t k = 0; k < xml.size();) {
    const auto lead = static_cast<unsigned char>(xml[k]);
    // Length of the sequence by its lead byte. 0x80 to 0xBF can only continue a sequence, 0xC0 and
    // 0xC1 could only begin overlong forms, and leads above 0xF4 lie past U+10FFFF, so these give
    // 0.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || k + length > xml.size()) return "invalid UTF-8";
    for (std::size_t m = 1; m < length; ++m) {
      if ((static_cast<unsigned char>(xml[k + m]) & 0xC0) != 0x80) return "invalid UTF-8";
    }
    k += length;
  }

  while (i < xml.size()) {
    // The prefixes are tested from the more specific to the less: "<!--" also begins with "<!",
    // and all of them begin with "<".
    if (at("<?")) {
      const std::size_t end = xml.find("?>", i);
      if (end == std::string_view::npos) return "unterminated declaration";
      i = end + 2;
    } else if (at("<!--")) {
      const std::size_t end = xml.find("-->", i);
      if (end == std::string_view::npos) return "unterminated comment";
      i = end + 3;
    } else if (at("<!")) {
      // The flag is set once the root's start tag is read, so this also refuses a declaration
      // inside the root, a CDATA section included.
      if (root_seen) return "declaration after the root" + where();
      const std::size_t end = xml.find('>', i);
      if (end == std::string_view::npos) return "unterminated doctype";
      i = end + 1;
    } else if (at("</")) {
      const std::size_t end = xml.find('>', i);
      if (end == std::string_view::npos) return "unterminated end tag";
      const std::string name(xml.substr(i + 2, end - i - 2));
      if (open.empty() || open.back() != name) return "unexpected </" + name + ">" + where();
      open.pop_back();
      i = end + 1;
    } else if (at("<")) {
      // An empty stack alone is not enough: it is also empty before the first element.
      if (open.empty() && root_seen) return "second root element" + where();
      std::size_t k = i + 1;
      while (k < xml.size() && xml[k] != ' ' && xml[k] != '>' && xml[k] != '/' && xml[k] != '\n')
        ++k;
      const std::string name(xml.substr(i + 1, k - i - 1));
      if (name.empty()) return "empty tag name" + where();
      bool self_closing = false;
      // Each turn skips blanks, then stops at the tag's end or consumes one name="value" pair. For
      // <a b="c"> the pair starts at 3, '=' is at 4, the closing quote at 7, and k resumes at 8 on
      // '>'.
      while (true) {
        while (k < xml.size() && (xml[k] == ' ' || xml[k] == '\n')) ++k;
        if (k >= xml.size()) return "unterminated tag <" + name + ">";
        if (xml[k] == '>') break;
        if (xml.substr(k, 2) == "/>") {
          self_closing = true;
          // Leaves k on the '>' as the other exit does, so that one step past k ends the tag in
          // both cases.
          ++k;
          break;
        }
        const std::size_t equals = xml.find('=', k);
        if (equals == std::string_view::npos || xml[equals + 1] != '"') {
          return "unquoted attribute in <" + name + ">";
        }
        const std::size_t close = xml.find('"', equals + 2);
        if (close == std::string_view::npos) return "unterminated attribute in <" + name + ">";
        const std::string_view value = xml.substr(equals + 2, close - equals - 2);
        if (value.find('<') != std::string_view::npos) return "'<' in attribute of <" + name + ">";
        k = close + 1;
      }
      root_seen = true;
      if (!self_closing) open.push_back(name);
      i = k + 1;
    } else if (xml[i] == '&') {
      if (auto problem = check_entity(); !problem.empty()) return problem;
    } else if (xml[i] == '>') {
      return "raw '>' in text" + where();
    } else {
      if (open.empty() && xml[i] != '\n' && xml[i] != ' ') return "text outside the root" + where();
      ++i;
    }
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  if (!root_seen) return "no root element";
  return "";
}

// The text of every element named `tag`, entities left as they are.
inline std::vector<std::string> element_texts(std::string_view xml, std::string_view tag) {
  std::vector<std::string> texts;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  for (std::size_t i = xml.find(open); i != std::string_view::npos; i = xml.find(open, i + 1)) {
    const char next = xml[i + open.size()];
    // The search also hits longer names that begin with the tag: for "t" it finds "<title>", where
    // the next character is 'i'.
    if (next != '>' && next != ' ') continue;
    const std::size_t start = xml.find('>', i) + 1;
    const std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    texts.emplace_back(xml.substr(start, end - start));
  }
  return texts;
}

}  // namespace yorvnativeclient_core::testing
