// The page's token: a secret of 256 random bits kept in the home's private
// file ".ui-token", which every request to the page must carry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// The token kept under `home` (64 lower-case hex digits); a new one when
// `renew` is true or no valid one is kept. The file is created private to
// the user; a link at its name is neither followed nor replaced (an error).
Result<std::string> ui_token(const std::filesystem::path& home, bool renew);

// True when `given` equals `token`, in time that does not depend on where
// they differ.
bool same_token(std::string_view given, std::string_view token);

}  // namespace kiv
