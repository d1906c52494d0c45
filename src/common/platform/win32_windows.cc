// UTF-16 conversions and error values for the Windows platform sources:
// GetLastError and WSAGetLastError codes become SysError.
#include "common/platform/win32.h"

#include "common/text/text.h"

namespace kiv::platform::win {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD and are counted.
std::string to_utf8(std::wstring_view text, bool& unpaired) {
  std::string out;
  out.reserve(text.size());
  unpaired = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      unpaired = true;
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  // Invalid sequences are repaired first, so the decoding below meets only
  // well-formed UTF-8.
  const std::string valid = is_valid_utf8(utf8) ? std::string(utf8) : lossy_utf8(utf8);
  std::wstring out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? (lead & 0x1F)
                 : length == 3 ? (lead & 0x0F)
                               : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::optional<std::string> narrow(std::wstring_view text) {
  bool unpaired = false;
  std::string out = to_utf8(text, unpaired);
  if (unpaired) return std::nullopt;
  return out;
}

std::string narrow_lossy(std::wstring_view text) {
  bool unpaired = false;
  return to_utf8(text, unpaired);
}

std::string error_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = narrow_lossy(std::wstring_view(buffer, length));
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

SysError last_socket_error(std::string_view doing) {
  return system_error(::WSAGetLastError(), doing);
}

}  // namespace kiv::platform::win

namespace kiv::platform {

SysError last_system_error(std::string_view doing) {
  return system_error(static_cast<int>(::GetLastError()), doing);
}

SysError system_error(int code, std::string_view doing) {
  std::string text(doing);
  if (!text.empty()) text += ": ";
  text += win::error_message(static_cast<DWORD>(code));
  return SysError{code, std::move(text)};
}

}  // namespace kiv::platform
