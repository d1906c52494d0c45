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
// goes (permissions a test took away are given back first).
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

// A temporary home in a TempDir: KIV_HOME points at `home()`; LOCALAPPDATA
// and USERPROFILE are unset so that nothing can reach the user's real home.
class TempHome final {
 public:
  TempHome() { set_up(); }
  ~TempHome() { tear_down(); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Gives the owner a new empty home in a new directory, as if made afresh;
  // the old one is removed and the variables set again.
  void renew() {
    tear_down();
    set_up();
  }

  const std::filesystem::path& root() const { return root_->path(); }  // scratch beside the home
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path owlery() const;
  std::filesystem::path status() const;

  // Creates owlery/<name> (and parents), an empty perch, and returns it.
  std::filesystem::path make_perch(const std::string& name) const;

 private:
  void set_up();
  void tear_down();

  std::optional<TempDir> root_;
  std::filesystem::path home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Fixture: each test gets its own TempHome; a table whose rows each need an
// empty home asks for a fresh one.
class HomeTest : public ::testing::Test {
 protected:
  TempHome& fresh_home() {
    home_.renew();
    return home_;
  }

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
