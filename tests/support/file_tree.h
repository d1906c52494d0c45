// A snapshot of a directory tree, to show what an operation changed or that
// it changed nothing.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace kiv::testing {

// Every entry under `root` by relative generic path ("inbox/a.msg"), with
// what it holds: a file's content, "<dir>" for a directory, and "-> target"
// for a symbolic link, which is never entered. Empty when `root` is missing.
using FileTree = std::map<std::string, std::string>;
FileTree snapshot_tree(const std::filesystem::path& root);

// The relative paths of the snapshot alone.
std::set<std::string> tree_names(const std::filesystem::path& root);

}  // namespace kiv::testing
