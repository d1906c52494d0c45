// Opening an address on Windows: the shell's "open" verb.
#include "common/platform/browser.h"

#include "common/platform/win32.h"

namespace kiv::platform {

Result<void, SysError> open_in_browser(const std::string& url) {
  const auto done = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values above 32 mean success.
  if (done <= 32) return Err{SysError{static_cast<int>(done), "the shell cannot open " + url}};
  return {};
}

}  // namespace kiv::platform
