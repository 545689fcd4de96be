/*
 * Produces the text that describes the bound classes: signatures for method docs and Python source
 * for the typing stub. Class records gather in one shared list as types are made, and
 * render_stub_classes turns that list into text, so it must run after the classes it should cover.
 * The impl functions write the single pieces, such as literals, parameter lists and result types.
 */
#include "binding/classes.h"

#include <algorithm>

namespace yorvnativeclient::binding {

std::vector<ClassInfo>& stub_classes() {
  // Created on first use and never destroyed, so the reference stays valid until the process ends.
  static auto* classes = new std::vector<ClassInfo>();
  return *classes;
}

std::string render_stub_classes() {
  std::string out;
  for (const ClassInfo& info : stub_classes()) {
    out += "@final\nclass " + info.name + ":\n";
    if (!info.doc.empty()) out += "    \"\"\"" + info.doc + "\"\"\"\n\n";
    for (const std::string& entry : info.lines) {
      std::size_t start = 0;
      // Indents each line of a multi-line entry. For "a\nb" (size 3), end is 1, then 3, and start
      // becomes 4, which stops the loop. The <= lets an empty entry still give one line.
      while (start <= entry.size()) {
        const std::size_t end = std::min(entry.find('\n', start), entry.size());
        out += "    " + entry.substr(start, end - start) + "\n";
        start = end + 1;
      }
    }
    out += "\n";
  }
  return out;
}

namespace impl {

std::string literal_text(const std::string& value) {
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string text_signature(const std::vector<ParamInfo>& parameters, const char* first) {
  std::string text = "(";
  bool comma = false;
  if (first != nullptr && *first != '\0') {
    text += first;
    comma = true;
  }
  for (const ParamInfo& parameter : parameters) {
    if (comma) text += ", ";
    comma = true;
    text += parameter.name;
    if (!parameter.shown.empty()) text += "=" + parameter.shown;
  }
  return text + ")";
}

std::string stub_def(const std::string& name, const std::vector<ParamInfo>& parameters,
                     const std::string& result, const char* first) {
  std::vector<std::string> items = {first};
  for (const ParamInfo& parameter : parameters) {
    std::string item = parameter.name + ": " + parameter.stub_type;
    if (!parameter.literal.empty()) item += " = " + parameter.literal;
    items.push_back(std::move(item));
  }
  std::string text = "def " + name + "(";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
  text += ") -> " + result + ": ...";
  // Within a class body (4 columns in), lines stay under 100 columns.
  if (text.size() + 4 < 100) return text;
  // Too long for one line: each parameter gets its own, and render_stub_classes adds the class
  // indentation to all of them.
  text = "def " + name + "(\n";
  for (const std::string& item : items) text += "    " + item + ",\n";
  return text + ") -> " + result + ": ...";
}

std::string stub_result(const char* declared, Form form, bool awaitable) {
  std::string text;
  for (const char* c = declared; *c != '\0'; ++c) {
    // "%Reader" becomes "AsyncReader" in the asynchronous form and "Reader" otherwise.
    if (*c == '%') {
      if (form == Form::async) text += "Async";
    } else {
      text += *c;
    }
  }
  return awaitable ? "Awaitable[" + text + "]" : text;
}

}  // namespace impl
}  // namespace yorvnativeclient::binding
