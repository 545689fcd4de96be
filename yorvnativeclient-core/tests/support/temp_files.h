#pragma once
// A private temporary folder for one test, removed with it, and files
// written into it.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/text/ids.h"

namespace yorvnativeclient_core::testing {

class TempFolder {
 public:
  TempFolder()
      : path_((std::filesystem::temp_directory_path() / ("yorv-core-" + platform::uuid_v4()))
                  .string()) {
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Writes `content` byte for byte; gives the file's path.
  std::string write(const std::string& name, std::string_view content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace yorvnativeclient_core::testing
