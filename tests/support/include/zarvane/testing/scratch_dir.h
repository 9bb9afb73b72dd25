// A folder of the test's own in the system's temporary folder, removed with
// everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace zarvane::testing {

class ScratchDir {
 public:
  // "<prefix>-XXXXXX", unique among processes running at the same time.
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when the folder could not be made; path() is empty then.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // A path inside the folder.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace zarvane::testing
