/*
 * Builds a throw-away directory under the system temp directory and writes files, symbolic links
 * and directories into it by paths relative to its root, creating parent directories as needed.
 * The destructor removes the whole tree and ignores errors. Copying is deleted so that only one
 * object ever removes it.
 */
#pragma once
// A throw-away directory tree that stands in for /proc (or a run directory)
// in unit tests: files, and symbolic links whose targets need not exist.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace lorquin::testing {

class ProcTree {
 public:
  ProcTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorquin-tree-XXXXXX").string();
    // mkdtemp fills in the six X characters of tmpl in place, so tmpl must be a writable copy
    // rather than a literal.
    root_ = ::mkdtemp(tmpl.data());
  }
  ~ProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return (std::filesystem::path(root_) / rel).string(); }

  void file(std::string_view rel, std::string_view bytes) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // Truncating replaces earlier contents, and binary mode writes the bytes unchanged.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  void link(std::string_view rel, std::string_view target) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // Clears any existing entry first, because create_symlink fails when the path already exists.
    std::filesystem::remove(p);
    std::filesystem::create_symlink(std::string(target), p);
  }
  void dir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
  void remove(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::remove_all(path(rel), ec);
  }

 private:
  std::string root_;
};

}  // namespace lorquin::testing
