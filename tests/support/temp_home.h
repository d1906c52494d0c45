// A private kiv home for one test: a fresh temporary directory named by
// KIV_HOME while the owner lives, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

// Sets a variable for the owner's lifetime and restores the old value after.
class ScopedEnv final {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes a unique empty directory under the system's temporary directory.
std::filesystem::path make_temp_dir(const std::string& prefix);

// A fresh temporary directory, removed with everything in it when the owner
// goes.
class TempDir final {
 public:
  explicit TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary home: KIV_HOME points at `home()`; LOCALAPPDATA and USERPROFILE
// are unset so that nothing can reach the user's real home.
class TempHome final {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }  // scratch space beside the home
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path owlery() const { return home_ / "owlery"; }
  std::filesystem::path status() const { return home_ / "status"; }

  // Creates owlery/<name> (and parents) and returns it.
  std::filesystem::path make_perch(const std::string& name) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Fixture: each test gets its own TempHome.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Writes `content` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, const std::string& content);

// Reads a whole file; empty when missing.
std::string read_text(const std::filesystem::path& path);

// An "info.json" text with every required key: the given pid (a JSON value
// such as "42" or "\"abc\""), the state string and optional parent_pid JSON.
std::string info_json_text(const std::string& pid_json, const std::string& state,
                           const std::string& parent_pid_json = "null");

}  // namespace kiv::testing
