#include <nanobind/nanobind.h>

namespace nb = nanobind;

// The module registers its classes and functions here as they land.
NB_MODULE(yorvnativeclient, module) {
  module.doc() = "Fast native client for the Yorv object storage service";
}
