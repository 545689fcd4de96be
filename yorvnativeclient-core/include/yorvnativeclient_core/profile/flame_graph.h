#pragma once
// Flame graphs of sampled call stacks, as standalone SVG documents.
//
// Input is folded stacks: the frames of one stack from the outermost caller
// to the sampled function joined by ';', with the number of samples that
// saw exactly that stack. Stacks sharing a prefix share its boxes; sibling
// boxes are ordered by name; a box is as wide as its share of all samples.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yorvnativeclient_core::common {

struct FoldedStack {
  std::string frames;  // "main;run;busy_loop"
  std::uint64_t samples = 0;

  friend bool operator==(const FoldedStack&, const FoldedStack&) = default;
};

// One box of the graph in sample units: it starts `offset` samples from
// the left edge and spans `samples`. Depth 0 is the root box "all".
struct FlameBox {
  std::string name;
  std::uint32_t depth = 0;
  std::uint64_t offset = 0;
  std::uint64_t samples = 0;

  friend bool operator==(const FlameBox&, const FlameBox&) = default;
};

// The boxes of the graph, parents before their children, siblings left to
// right. Empty when no stack has samples. Empty frames (";;") are kept as
// boxes named "" so that depths stay true.
std::vector<FlameBox> layout_flame_graph(std::span<const FoldedStack> stacks);

struct FlameGraphOptions {
  std::uint32_t image_width = 1200;  // pixels; 0 is taken as 1200
  std::uint32_t frame_height = 16;
  std::uint32_t font_size = 12;
  // Boxes narrower than this many pixels (and everything above them) are
  // left out, as nobody could read them.
  double min_width = 0.1;
  std::string title = "Flame Graph";
  std::string count_name = "samples";
};

// The SVG document of the graph. Every name is escaped, so any text a
// symbol table holds is safe to pass.
std::string render_flame_graph(std::span<const FoldedStack> stacks,
                               const FlameGraphOptions& options = {});

// One "frames samples" line per stack, in the order given.
std::string to_folded_text(std::span<const FoldedStack> stacks);

}  // namespace yorvnativeclient_core::common
