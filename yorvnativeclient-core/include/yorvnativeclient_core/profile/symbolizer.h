#pragma once
// Names of the functions behind code addresses of this process, for
// profiles. Reads the ELF symbol tables of the loaded objects (the full
// table where the file still has one, the dynamic one otherwise), so the
// functions of an executable linked without exported symbols are named as
// well; falls back to dladdr(), then to the object's file name in brackets
// ("[libm.so.6]": the internal functions of a stripped library share one
// box in a flame graph rather than one per address), then to "[unknown]".
// C++ names are demangled.
//
// Not for signal handlers: it opens files and allocates. Not thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace yorvnativeclient_core::common {

class Symbolizer {
 public:
  // Takes a snapshot of the objects loaded now; symbol tables are read on
  // first need.
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The function holding the instruction at `address`. A return address
  // points after its call, which may already be the next function: pass
  // `is_return_address` and the call itself is looked up.
  const std::string& function_name(std::uintptr_t address, bool is_return_address);

 private:
  struct Module;
  Module* module_of(std::uintptr_t address);
  std::string resolve(std::uintptr_t address);

  std::vector<std::unique_ptr<Module>> modules_;
  std::unordered_map<std::uintptr_t, std::string> names_;
};

// The readable form of a mangled C++ name; the name itself when it is not
// one.
std::string demangle(const char* name);

}  // namespace yorvnativeclient_core::common
