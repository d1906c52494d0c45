// Progress of long work over the owlery, for a person watching. The commands
// say how far they are; whether and how that is shown is up to the reporter
// the program installed for the calling thread (none: nothing happens).
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv {

// Receives the progress of the work running on the thread that installed it.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // `done` of `total` items of the step `what` are finished.
  virtual void update(std::string_view what, std::size_t done, std::size_t total) = 0;
};

// Installs `reporter` for the calling thread while the scope lives, and puts
// back the one before when it ends. The reporter must outlive the scope.
class ScopedProgressReporter final {
 public:
  explicit ScopedProgressReporter(ProgressReporter& reporter);
  ~ScopedProgressReporter();
  ScopedProgressReporter(const ScopedProgressReporter&) = delete;
  ScopedProgressReporter& operator=(const ScopedProgressReporter&) = delete;

 private:
  ProgressReporter* previous_;
};

// Tells the calling thread's reporter, if one is installed; else nothing.
void report_progress(std::string_view what, std::size_t done, std::size_t total);

}  // namespace kiv
