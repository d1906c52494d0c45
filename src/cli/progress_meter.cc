// The progress line: a carriage return, the text, and an erase to the end of
// the line, so that a shorter text leaves nothing of a longer one behind.
#include "cli/progress_meter.h"

#include <utility>

namespace kiv::cli {
namespace {

constexpr std::string_view kEraseToEnd = "\x1b[K";

}  // namespace

ProgressMeter::ProgressMeter(std::function<void(std::string_view)> write,
                             std::function<Clock::time_point()> now,
                             std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    : write_(std::move(write)),
      now_(std::move(now)),
      start_(now_()),
      delay_(delay),
      interval_(interval) {}

ProgressMeter::~ProgressMeter() {
  if (shown_) write_("\r" + std::string(kEraseToEnd));
}

void ProgressMeter::update(std::string_view what, std::size_t done, std::size_t total) {
  const Clock::time_point now = now_();
  if (now - start_ < delay_) return;
  if (shown_ && now - last_ < interval_ && done != total) return;
  last_ = now;
  shown_ = true;
  // Whole percents, rounded down: 100% only once the step is done.
  const std::size_t percent = total == 0 ? 100 : done * 100 / total;
  write_("\r" + std::string(what) + " " + std::to_string(done) + "/" + std::to_string(total) +
         " (" + std::to_string(percent) + "%)" + std::string(kEraseToEnd));
}

}  // namespace kiv::cli
