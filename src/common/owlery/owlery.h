// Owlery and Perch: the resolved places one command works in. An Owlery is
// resolved once per command; a Perch is made once from it, so that the id is
// checked and the home found only once however many files are reached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/owlery/names.h"

namespace kiv {

// The owlery directory of one command.
class Owlery final {
 public:
  // The owlery of the running command: home_dir() joined with "owlery", the
  // home and the owlery created when missing. Throws FatalError as
  // owlery_dir() does.
  static Owlery resolve();

  // The owlery at `dir`, taken as it is: nothing is created or checked.
  // Implicit, so that a known directory serves wherever an Owlery is asked.
  Owlery(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path registry() const { return names::registry(dir_); }
  std::filesystem::path session_cache() const { return names::session_cache(dir_); }
  std::filesystem::path session_lock() const { return names::session_lock(dir_); }

 private:
  std::filesystem::path dir_;
};

// One perch directory of an owlery, and the paths of its files. Copyable.
class Perch final {
 public:
  // The perch of owl `id`, or nothing when `id` is not a valid perch name.
  // Touches no file.
  static std::optional<Perch> named(const Owlery& owlery, std::string_view id);

  // The perch a listing of the owlery found under the native name `entry`
  // (one component, which need not be UTF-8 nor a valid perch name).
  static Perch listed(const Owlery& owlery, const std::filesystem::path& entry);

  // The directory, reached through the entry's own native name.
  const std::filesystem::path& dir() const { return dir_; }
  // That native name alone (one component), as the owlery lists it.
  const std::filesystem::path& name() const { return name_; }
  // The id as text: the id it was named by, or the entry name's lossy UTF-8
  // text, for display only (it may not spell the native name).
  const std::string& id() const { return id_; }
  // False only for a listed entry whose name no owl id could have; the
  // stores refuse such a perch.
  bool has_valid_name() const { return valid_name_; }

  std::filesystem::path ready() const { return names::ready(dir_); }
  std::filesystem::path idle_ready() const { return names::idle_ready(dir_); }
  std::filesystem::path idle_wakes() const { return names::idle_wakes(dir_); }
  std::filesystem::path has_messages() const { return names::has_messages(dir_); }
  std::filesystem::path stop_blocks() const { return names::stop_blocks(dir_); }
  std::filesystem::path poison() const { return names::poison(dir_); }
  std::filesystem::path ringing() const { return names::ringing(dir_); }
  std::filesystem::path info_json() const { return names::info_json(dir_); }
  std::filesystem::path spool() const { return names::spool(dir_); }
  std::filesystem::path inbox() const { return names::inbox(dir_); }

 private:
  Perch(const Owlery& owlery, std::filesystem::path name, std::string id, bool valid_name)
      : name_(std::move(name)),
        dir_(owlery.dir() / name_),
        id_(std::move(id)),
        valid_name_(valid_name) {}

  std::filesystem::path name_;
  std::filesystem::path dir_;
  std::string id_;
  bool valid_name_ = true;
};

}  // namespace kiv
