// mkdtemp makes the folder atomically, so suites that ctest runs side by
// side never share one.
#include "zarvane/testing/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace zarvane::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) return;
  std::string pattern = (temp / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (ok()) fs::remove_all(path_, ignored);
}

}  // namespace zarvane::testing
