/*
 * Makes a fresh directory under the system temp directory and removes it with everything inside
 * when the object goes out of scope; tests build files, directories and symlinks under it by
 * relative path.
 */
#pragma once
// A throw-away directory tree that stands in for /proc or /sys in a test.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace lorquin::testing_support {

class FixtureTree {
 public:
  FixtureTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorquin-tree-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with a unique suffix and creates the directory, so
    // each fixture gets its own root.
    root_ = ::mkdtemp(tmpl.data());
  }
  ~FixtureTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Copies are deleted so that only one object removes the tree.
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes `bytes` to root/rel, making the directories above it.
  std::string file(const std::string& rel, std::string_view bytes) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // The target is stored as given: a relative target resolves from the link's own directory, not
    // from the root.
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::string root_;
};

}  // namespace lorquin::testing_support
