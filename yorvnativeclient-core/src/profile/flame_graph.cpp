/*
 * Turns folded stacks, each a ';'-joined list of frame names with a sample count, into a flame
 * graph. The stacks are merged by name into a tree, the tree is flattened into boxes measured in
 * samples and depth, and only the rendering scales these to pixels and writes SVG. The renderer
 * relies on the layout putting the root first, since that box carries the total. Nothing is kept
 * between calls.
 */
#include "yorvnativeclient_core/profile/flame_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>

namespace yorvnativeclient_core::common {
namespace {

// One frame at one place in the tree; samples covers it and all it called, so it is at least the
// sum of its children. The ordered map puts siblings in name order whatever the order of the
// input, and std::less<> allows lookup by string_view without building a string.
struct Node {
  std::uint64_t samples = 0;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

// Every node on the path gets the full count: "a;b" with 3 and then "a;c" with 2 leave the root
// and a at 5, b at 3 and c at 2.
void add_stack(Node& root, std::string_view frames, std::uint64_t samples) {
  root.samples += samples;
  Node* node = &root;
  while (true) {
    const std::size_t end = frames.find(';');
    const std::string_view frame = frames.substr(0, end);
    auto found = node->children.find(frame);
    if (found == node->children.end()) {
      found = node->children.emplace(std::string(frame), std::make_unique<Node>()).first;
    }
    node = found->second.get();
    node->samples += samples;
    if (end == std::string_view::npos) break;
    frames.remove_prefix(end + 1);
  }
}

// Parents come before their children, and offset moves right by each child's samples: under a
// parent at 10, children of 3 and 2 start at 10 and 13. Samples that ended in the parent itself
// stay uncovered at its right end.
void lay_out(const Node& node, std::string_view name, std::uint32_t depth, std::uint64_t offset,
             std::vector<FlameBox>& boxes) {
  boxes.push_back(FlameBox{std::string(name), depth, offset, node.samples});
  for (const auto& [child_name, child] : node.children) {
    lay_out(*child, child_name, depth + 1, offset, boxes);
    offset += child->samples;
  }
}

// Length of the valid UTF-8 sequence starting at text[i], 0 when invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Text made safe for XML character data and attribute values: markup
// characters escaped, control characters and broken UTF-8 replaced by '?'.
void append_xml_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    ++i;
  }
}

// The name cut to `max_chars` characters with ".." at the end, or nothing
// when not even three characters fit.
std::string_view fitted_label(std::string_view name, std::size_t max_chars, bool& cut) {
  cut = false;
  if (max_chars < 3) return {};
  if (name.size() <= max_chars) return name;
  // Two places are left for the "..", which the caller adds when cut is set. The limit counts
  // bytes, and stepping back over continuation bytes keeps a character whole. With a limit of 8,
  // "allocate_page" gives "alloca".
  std::size_t end = max_chars - 2;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  cut = true;
  return name.substr(0, end);
}

// A warm colour that stays the same for a name across graphs.
std::string frame_color(std::string_view name) {
  // The hash starts from a constant and so depends on the name's bytes alone. One byte of it each
  // sets red within 205 to 255, green within 0 to 230 and blue within 0 to 55.
  std::uint64_t hash = 1469598103934665603ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  const auto part = [&](int shift) { return static_cast<double>((hash >> shift) & 0xFF) / 255.0; };
  return fmt::format("rgb({},{},{})", 205 + static_cast<int>(50 * part(0)),
                     static_cast<int>(230 * part(8)), static_cast<int>(55 * part(16)));
}

}  // namespace

std::vector<FlameBox> layout_flame_graph(std::span<const FoldedStack> stacks) {
  Node root;
  for (const FoldedStack& stack : stacks) {
    if (stack.samples != 0) add_stack(root, stack.frames, stack.samples);
  }
  std::vector<FlameBox> boxes;
  // Without samples there is not even a root box, so a caller must check for an empty result
  // before using the first one.
  if (root.samples == 0) return boxes;
  lay_out(root, "all", 0, 0, boxes);
  return boxes;
}

std::string render_flame_graph(std::span<const FoldedStack> stacks,
                               const FlameGraphOptions& options) {
  const std::vector<FlameBox> boxes = layout_flame_graph(stacks);
  const double width = options.image_width == 0 ? 1200.0 : options.image_width;
  // One pixel of the height is later left as a gap, so 2 is the least that still shows a box. The
  // font minimum of 1 keeps char_width above zero for the division.
  const double frame_height = std::max<std::uint32_t>(options.frame_height, 2);
  const double font_size = std::max<std::uint32_t>(options.font_size, 1);
  const double side_pad = 10;
  const double top_pad = font_size * 3;
  const double bottom_pad = font_size * 2 + 10;
  std::uint32_t max_depth = 0;
  for (const FlameBox& box : boxes) max_depth = std::max(max_depth, box.depth);
  const double height = top_pad + (max_depth + 1) * frame_height + bottom_pad;
  const std::uint64_t total = boxes.empty() ? 0 : boxes.front().samples;
  const double scale = total == 0 ? 0 : (width - 2 * side_pad) / static_cast<double>(total);

  std::string svg;
  svg.reserve(512 + boxes.size() * 256);
  // The iterator appends to the string rather than holding a position in it, so format_to and svg
  // += can alternate.
  auto out = std::back_inserter(svg);
  fmt::format_to(out,
                 "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                 "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                 "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
                 "<svg version=\"1.1\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
                 "xmlns=\"http://www.w3.org/2000/svg\">\n"
                 "<defs><linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\">"
                 "<stop stop-color=\"#eeeeee\" offset=\"5%\"/>"
                 "<stop stop-color=\"#eeeeb0\" offset=\"95%\"/></linearGradient></defs>\n"
                 "<style type=\"text/css\">text {{ font-family: Verdana, sans-serif; "
                 "font-size: {2}px; fill: rgb(0,0,0); }} .title {{ font-size: {3}px; }}</style>\n"
                 "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"url(#background)\"/>\n",
                 static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                 static_cast<std::uint64_t>(font_size), static_cast<std::uint64_t>(font_size) + 5);
  svg += "<text class=\"title\" text-anchor=\"middle\" ";
  fmt::format_to(out, "x=\"{:.1f}\" y=\"{:.1f}\">", width / 2, font_size * 2);
  append_xml_text(svg, options.title);
  svg += "</text>\n";
  if (total == 0) {
    fmt::format_to(out, "<text text-anchor=\"middle\" x=\"{:.1f}\" y=\"{:.1f}\">no {}</text>\n",
                   width / 2, top_pad + frame_height, options.count_name);
  }

  svg += "<g class=\"frames\">\n";
  const double char_width = font_size * 0.59;
  for (const FlameBox& box : boxes) {
    const double box_width = static_cast<double>(box.samples) * scale;
    if (box_width < options.min_width) continue;
    const double x = side_pad + static_cast<double>(box.offset) * scale;
    // Rows count up from the bottom, the root lowest. With frame height 16, font size 12 and
    // max_depth 2 the height is 36 + 48 + 34 = 118, so the root lies at y 68 and the deepest row
    // at 36, right below the top padding.
    const double y = height - bottom_pad - (box.depth + 1) * frame_height;
    const double percent = 100.0 * static_cast<double>(box.samples) / static_cast<double>(total);
    svg += "<g><title>";
    append_xml_text(svg, box.name);
    fmt::format_to(out, " ({} {}, {:.2f}%)</title>", box.samples, options.count_name, percent);
    fmt::format_to(out,
                   "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
                   "fill=\"{}\" rx=\"2\" ry=\"2\"/>",
                   x, y, box_width, frame_height - 1, frame_color(box.name));
    bool cut = false;
    const std::string_view label =
        fitted_label(box.name, static_cast<std::size_t>(box_width / char_width), cut);
    if (!label.empty()) {
      fmt::format_to(out, "<text x=\"{:.1f}\" y=\"{:.1f}\">", x + 3,
                     y + frame_height / 2 + font_size / 3);
      append_xml_text(svg, label);
      if (cut) svg += "..";
      svg += "</text>";
    }
    svg += "</g>\n";
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

// Stacks are written as given, the count after the last space of the line; equal stacks are not
// merged and zero counts are kept.
std::string to_folded_text(std::span<const FoldedStack> stacks) {
  std::string text;
  for (const FoldedStack& stack : stacks) {
    fmt::format_to(std::back_inserter(text), "{} {}\n", stack.frames, stack.samples);
  }
  return text;
}

}  // namespace yorvnativeclient_core::common
