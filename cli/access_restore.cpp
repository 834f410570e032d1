// access-restore: puts a folder's recorded owner and mode back.

#include "cli/lib.h"
#include "host/access_watch.h"

namespace kestrin_cli {

namespace access_watch = kestrin_host::access_watch;

Result<int> execute_access_restore(const Command::AccessRestore& restore, Writer& out) {
  const auto outcome = access_watch::restore_from(fs::path(restore.file), restore.folder);
  if (auto w = write_line(out, access_watch::word(outcome)); !w) return std::unexpected(w.error());
  return access_watch::exit_code(outcome);
}

}  // namespace kestrin_cli
