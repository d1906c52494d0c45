// Shared by the benchmarks: a private home for the whole run.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::bench {

// Makes a fresh temporary directory, points KIV_HOME at it (and unsets
// LOCALAPPDATA and USERPROFILE) for the rest of the process, and removes it
// at exit. Returns the home.
std::filesystem::path use_private_home(const std::string& name);

}  // namespace kiv::bench
