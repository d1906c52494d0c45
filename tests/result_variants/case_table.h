// The static table of the verification program's cases.
#pragma once

#include <span>
#include <string_view>

namespace kiv::variants {

enum class CaseKind { Unit, Integration };

// One case as the runner sees it. The source file, lines and columns are
// fixed values that each case reports as its position; they point at no
// file of this repository and only label the reports.
struct CaseDescriptor {
  std::string_view name;
  std::string_view source_file;
  unsigned start_line;
  unsigned start_column;
  unsigned end_line;
  unsigned end_column;
  bool ignored;
  bool expected_failure;
  CaseKind kind;
  void (*function)();
};

// Every case, sorted by name in ascending byte order.
std::span<const CaseDescriptor> case_table();

}  // namespace kiv::variants
