#pragma once
// The sync profile: this computer's sharing identity (device.key) with its
// pairings (sync.json), read, checked and installed without a running
// service for the profile commands; the place of a shared folder, read and
// changed for the relocate command; the mark of a data folder in use; and
// the clean-up of on-demand folders.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/secret.h"

namespace kestrin_sync::service {

struct Profile {
  kestrin::base::SecretBytes key;  // device.key: private then public half
  kestrin::base::Bytes pairings;   // sync.json as read
};

struct ProfileSummary {
  std::string device_id;
  std::uint64_t peers = 0;
  std::uint64_t shares = 0;
  bool operator==(const ProfileSummary&) const = default;
};

struct ShareFolder {
  std::string folder;
  bool on_demand = false;
  bool owner = false;
};

std::expected<Profile, kestrin::base::IoError> profile_read(const std::filesystem::path& data_dir);
std::expected<ProfileSummary, kestrin::base::IoError> profile_check(
    kestrin::base::ByteView key, kestrin::base::ByteView pairings);
// Installs the profile; the folder the old files were copied to, if any.
std::expected<std::optional<std::filesystem::path>, kestrin::base::IoError> profile_install(
    const std::filesystem::path& data_dir, kestrin::base::ByteView key,
    kestrin::base::ByteView pairings, bool replace);
// A running service holds this file in its data folder alone for as long as
// it runs, and so do the installing of a profile and a command that moves
// or changes the folder: one service at a time uses a data folder (vaults
// side by side share one), and neither is done under a running service,
// which holds the identity and the pairing list in memory and writes them
// back. The lock belongs to the file
// itself, so it is the same whatever path or symbolic link leads to the
// folder. Its holder notes in it which process holds it and for what
// ("<pid> sync", or "<pid> profile" for a profile being installed and for
// a command that moves or changes the folder), so that one that finds the
// folder in use can tell who has it; the note is cleared when the hold is
// given up.
inline constexpr std::string_view kInUseFile = "sync.lock";
// A hold on a data folder's in-use file, given up when dropped.
class DataDirHold {
 public:
  DataDirHold() = default;
  explicit DataDirHold(kestrin::base::UniqueFd fd) : fd_(std::move(fd)) {}
  DataDirHold(DataDirHold&& o) noexcept = default;
  DataDirHold& operator=(DataDirHold&& o) noexcept;
  ~DataDirHold();

 private:
  void release();
  kestrin::base::UniqueFd fd_;
};
// Takes the data folder, which exists already, for a running service.
// WouldBlock at once while another service uses it, naming the folder and,
// where its note tells, that process; a profile being installed there is
// waited for, a few seconds at most.
std::expected<DataDirHold, kestrin::base::IoError> use_data_dir(
    const std::filesystem::path& data_dir);
// Takes the data folder to install a profile, making it (private) when
// missing; WouldBlock at once while a service uses it.
std::expected<DataDirHold, kestrin::base::IoError> claim_data_dir(
    const std::filesystem::path& data_dir);
// Takes a data folder that is there already, as a profile being installed
// takes it, for a command that moves or changes it: nothing in it is made
// or changed but its in-use file. WouldBlock at once while a service uses
// it.
std::expected<DataDirHold, kestrin::base::IoError> hold_data_dir(
    const std::filesystem::path& data_dir);

std::expected<ShareFolder, kestrin::base::IoError> share_folder(
    const std::filesystem::path& data_dir, const std::string& share_id);

std::expected<void, kestrin::base::IoError> set_share_folder(const std::filesystem::path& data_dir,
                                                             const std::string& share_id,
                                                             const std::filesystem::path& folder);

}  // namespace kestrin_sync::service
