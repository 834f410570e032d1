// The argument lists of the key, backup, relocate and store words.

#include <string>
#include <vector>

#include "cli/lib.h"
#include "cli/tests/parse_cases.h"

namespace kestrin_cli::parse_cases {

namespace {
// Tail shared by the expected usage messages of the folder export words. It has to be a
// std::string, since the cases join it to a literal with + and two literals cannot be added.
// Expected errors are compared whole, so the ellipsis and the leading space count.
const std::string kPackUsage = " \u2026 (see help; password on stdin)";
}  // namespace

// Folder export files, import-key, backup-start and sync-cleanup.
std::vector<ParseCase> key_and_backup_cases() {
  // Pack keeps the word, its positionals and its flags apart: flags may come before the
  // positionals, and a repeated one is kept twice, as with --fast. Flags do not count as
  // positionals, so export with v, f and --fast is one short and gets the usage text. A
  // backup-start id is 16 hex digits in either case, stored as typed; 15 digits or a "g" are
  // refused. The mode defaults to "run" and is case-sensitive, so "Full" fails.
  return {
      // folder export files
      ok({"export", "v", "f", "out", "--fast", "--fast"},
         Command::Pack{"export", {"v", "f", "out"}, {"--fast", "--fast"}}),
      ok({"import", "--overwrite", "p", "f"}, Command::Pack{"import", {"p", "f"}, {"--overwrite"}}),
      ok({"pack-info", "p"}, Command::Pack{"pack-info", {"p"}, {}}),
      ok({"profile-import", "v", "f", "--replace"},
         Command::Pack{"profile-import", {"v", "f"}, {"--replace"}}),
      bad({"export", "v", "f", "--fast"}, "usage: kestrin-cli export" + kPackUsage),
      bad({"pack-info", "p", "--replace"}, "usage: kestrin-cli pack-info" + kPackUsage),
      bad({"profile-export", "v", "f", "--overwrite"},
          "usage: kestrin-cli profile-export" + kPackUsage),
      // import-key
      ok({"import-key", "k.kskey"}, Command::ImportKey{"k.kskey"}),
      bad({"import-key"},
          "usage: kestrin-cli import-key <file.kskey> --key-backup <folder> (password on stdin)"),
      // backup-start
      ok({"backup-start", "0123456789ABCDEF"}, Command::BackupStart{"0123456789ABCDEF", "run"}),
      ok({"backup-start", "0123456789abcdef", "full"},
         Command::BackupStart{"0123456789abcdef", "full"}),
      bad({"backup-start", "0123456789abcde"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start", "0123456789abcdeg"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start", "0123456789abcdef", "Full"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start", "0123456789abcdef", "run", "x"},
          "usage: kestrin-cli backup-start <target-id> [run|full]"),
      bad({"backup-start"}, "usage: kestrin-cli backup-start <target-id> [run|full]"),
      // sync-cleanup
      ok({"sync-cleanup", "v"}, Command::SyncCleanup{"v"}),
      bad({"sync-cleanup"}, "usage: kestrin-cli sync-cleanup <vault-dir>"),
  };
}

// relocate, access-restore and the store words.
std::vector<ParseCase> relocate_and_store_cases() {
  // Relocate needs a form, a vault and at least one more word, which are kept in order in the last
  // field. The form itself goes unchecked, so "archive" parses although the usage text does not
  // list it. Store words wrap a storecmd::Command inside Command::Store. List holds the --under
  // value first and the --out value second, whichever order they were typed in, and accepts an
  // empty --under.
  return {
      // relocate: the form is judged when the command runs
      ok({"relocate", "archive", "v", "x"}, Command::Relocate{"archive", "v", {"x"}}),
      ok({"relocate", "share", "v", "id", "/n"}, Command::Relocate{"share", "v", {"id", "/n"}}),
      bad({"relocate", "vault", "v"},
          "usage: kestrin-cli relocate vault <vault-dir> <new-parent> | index <vault-dir> "
          "beside|central|<folder> | share <vault-dir> <share-id> <new-folder>"),
      // access-restore
      ok({"access-restore", "f", "a.json"}, Command::AccessRestore{"f", "a.json"}),
      bad({"access-restore", "f"}, "usage: kestrin-cli access-restore <folder> <access.json>"),
      // store words
      ok({"store-list", "--out", "/tmp/o", "--under", "a/b"},
         Command::Store{storecmd::Command{storecmd::Command::List{"a/b", "/tmp/o"}}}),
      ok({"store-list", "--under", "", "--out", "/o"},
         Command::Store{storecmd::Command{storecmd::Command::List{"", "/o"}}}),
      ok({"service-move-back", "--target", "/back"},
         Command::Store{storecmd::Command{storecmd::Command::MoveBack{"/back"}}}),
      ok({"prepare-protection", "/v", "/d"},
         Command::Store{storecmd::Command{storecmd::Command::Prepare{"/v", "/d"}}}),
  };
}

}  // namespace kestrin_cli::parse_cases
