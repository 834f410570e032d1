#pragma once
// What a target's settings must hold for its jobs to run at all, as the
// stores of this build read them: a kind that has a store, the fields each
// kind cannot do without, and field values its store takes; and a schedule
// that can start a backup. Checked when a list of targets is set, so that a
// target that could never run is refused with the key at fault, and used to
// say in words why a job ended with a word that leaves it open.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/store/profile.h"

namespace kestrin_remote::settings {

// The kinds of target this build has a store for.
inline constexpr std::array<std::string_view, 7> kRunnableKinds = {
    "share", "s3", "webdav", "ftp", "sftp", "mysql", "mssql"};

// The first thing in a target's settings that keeps its jobs from running:
// the key as a person finds it in the list ("kind", "fields.port",
// "schedule.every") and why, in words that quote the value.
struct Fault {
  std::string key;
  std::string why;
  bool operator==(const Fault&) const = default;
};

// The kind and the fields: the kind must have a store here; every field the
// kind cannot run without must hold more than white space; and a field that
// is set must hold what the kind's store takes (an absolute share folder, a
// URL, a port, a pin, a folder on the server, a database name...). None when
// the store would take them. Secret fields are not looked at: they live in
// the secret store.
std::optional<Fault> target_fault(const profile::Profile& profile);

// A schedule that never starts a backup: an "every" other than off,
// hourly, daily or weekly, a minute of the day past 1439, a weekday past 6,
// a kind other than incremental or full.
std::optional<Fault> schedule_fault(const profile::Schedule& schedule);

// The first target of a list that read whose jobs could never run, or that
// takes an id an earlier target has, in the words of
// `profile::list_fault`: `target 2 (0123456789abcdef), key fields.port:
// "ssh" is not a port number (1 to 65535)`. None when every target can run.
std::optional<std::string> list_fault(const std::vector<profile::Profile>& list);

// What a job of the target that ended with the error `word` says beyond
// the word, where the target's settings tell more: for config_invalid (and
// the store words out_of_range, bad_choice and bad_identifier) the setting
// at fault, for unsupported a kind without a store or what the server does
// not offer, for secret_store which secret could not be read and where, for
// connect the server it could not reach. None for other words.
std::optional<std::string> failure_text(const profile::Profile& profile, std::string_view word);

}  // namespace kestrin_remote::settings
