// The owl program's progress line on standard error: shown only once the
// work has taken a while, redrawn in place, wiped when the work is done.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "owl/progress.h"

namespace kiv::cli {

class ProgressMeter final : public ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;

  // `write` takes the terminal text; `now` tells the time. Nothing is shown
  // until `delay` has passed since construction; then the line is redrawn at
  // most every `interval`, and always for the last item of a step. The line
  // reads "what done/total (percent%)".
  ProgressMeter(std::function<void(std::string_view)> write, std::function<Clock::time_point()> now,
                std::chrono::milliseconds delay = std::chrono::seconds(1),
                std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  // Wipes the line if anything was shown.
  ~ProgressMeter() override;
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  void update(std::string_view what, std::size_t done, std::size_t total) override;

 private:
  std::function<void(std::string_view)> write_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds interval_;
  Clock::time_point last_{};
  bool shown_ = false;
};

}  // namespace kiv::cli
