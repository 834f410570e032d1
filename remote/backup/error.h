#pragma once
// The backup library's failures are `BackupError` values (the store's nine
// kinds and the backup's own four); here are the ones its steps make.

#include <expected>
#include <string_view>

#include "remote/store/error.h"

namespace kestrin_remote::backup {

template <class T>
using Result = std::expected<T, BackupError>;

inline std::unexpected<BackupError> fail(BackupError e) { return std::unexpected(e); }

namespace err {
inline BackupError other(std::string_view word) { return store::StoreError::other(word); }
inline BackupError too_large() { return store::StoreError::Kind::too_large; }
inline BackupError not_found() { return store::StoreError::Kind::not_found; }
inline BackupError tampered() { return BackupError::Kind::tampered; }
inline BackupError rollback() { return BackupError::Kind::rollback; }
inline BackupError cancelled() { return BackupError::Kind::cancelled; }
inline BackupError unexpected_plaintext() { return BackupError::Kind::unexpected_plaintext; }
// Any failing local file operation, its detail dropped.
inline BackupError local_io() { return other("local_io"); }
// A value or file that cannot be used safely.
inline BackupError config_invalid() { return other("config_invalid"); }
}  // namespace err

}  // namespace kestrin_remote::backup
