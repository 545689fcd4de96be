/*
 * Each setter takes its argument by value and moves it into its field, replacing the earlier value
 * without checking the new one.
 */
#include "yorvnativeclient_core/write/write_parameters.h"

#include <utility>

namespace yorvnativeclient_core {

void WriteParameters::set_content_type(std::string value) {
  content_type = std::move(value);
}

void WriteParameters::set_storage_class(std::string value) {
  storage_class = std::move(value);
}

void WriteParameters::set_sse(SSEType value) {
  sse = std::move(value);
}

}  // namespace yorvnativeclient_core
