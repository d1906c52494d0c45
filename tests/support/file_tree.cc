// Snapshots of directory trees for the tests.
#include "support/file_tree.h"

#include "support/temp_home.h"

namespace kiv::testing {

FileTree snapshot_tree(const std::filesystem::path& root) {
  FileTree tree;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().lexically_relative(root).generic_string();
    std::error_code ignored;
    if (it->is_symlink(ignored)) {
      tree[name] = "-> " + std::filesystem::read_symlink(it->path(), ignored).generic_string();
    } else if (it->is_directory(ignored)) {
      tree[name] = "<dir>";
    } else {
      tree[name] = read_text(it->path());
    }
  }
  return tree;
}

std::set<std::string> tree_names(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const auto& [name, content] : snapshot_tree(root)) names.insert(name);
  return names;
}

}  // namespace kiv::testing
