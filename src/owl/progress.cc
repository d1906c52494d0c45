// The calling thread's progress reporter.
#include "owl/progress.h"

namespace kiv {
namespace {

// Per thread: the verification program runs commands on several threads at
// once, and none of them installs a reporter.
thread_local ProgressReporter* t_reporter = nullptr;

}  // namespace

ScopedProgressReporter::ScopedProgressReporter(ProgressReporter& reporter) : previous_(t_reporter) {
  t_reporter = &reporter;
}

ScopedProgressReporter::~ScopedProgressReporter() { t_reporter = previous_; }

void report_progress(std::string_view what, std::size_t done, std::size_t total) {
  if (t_reporter != nullptr) t_reporter->update(what, done, total);
}

}  // namespace kiv
