// The command words and the grammar of each command.

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/utf8.h"
#include "cli/lib.h"

namespace kestrin_cli {

namespace {

using kestrin::base::is_valid_utf8;
using kestrin::base::lossy_utf8;

// Returns the bare error wrapper, so the same helper serves the ParseResult of the command parsers
// and the differently typed result of parse_u64.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// An argument that starts with "--" (the empty text and "-" never do).
bool option_like(std::string_view text) { return text.size() >= 2 && text.starts_with("--"); }

// A signed 64-bit decimal: an optional sign, then one or more digits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // A view into the caller's text: the sign is cut off here without copying, and only the digits
  // are looked at from then on.
  std::string_view digits = text;
  bool negative = false;
  // At most one sign is taken off, so "+-5" still has a '-' in front of its digits and fails the
  // check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text, a lone sign, spaces and trailing letters such as "12x" before any
  // conversion.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse the magnitude unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  // With only digits left, the failure still possible is a magnitude too large for 64 unsigned
  // bits, which from_chars reports through ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: "-9223372036854775808" has the
    // magnitude kMax + 1 and is accepted, while a last digit of 9 is refused. That one magnitude
    // does not fit the signed type, so it is answered with min() directly instead of being cast
    // and negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and a char with a
// negative value is simply no digit.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Walks the arguments once, with options and the vault directory in any order. The lossy text is
// used for comparing and for messages, while the name and the vault keep the argument's original
// bytes. A repeated option overrides the earlier one.
ParseResult parse_create(Args args) {
  Command::Create create;
  bool have_vault = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string text = lossy_utf8(args[i]);
    if (text == "--name") {
      if (i + 1 >= args.size()) return fail("--name requires a value");
      // The increment consumes the value, so the loop never looks at it as an option: in "--name
      // --index v" the name becomes "--index" and v is the vault.
      create.name = args[++i];
    } else if (text == "--index") {
      if (i + 1 >= args.size()) return fail("--index requires beside or central");
      std::string where = lossy_utf8(args[++i]);
      if (where == "beside") {
        create.central = false;
      } else if (where == "central") {
        create.central = true;
      } else {
        return fail("invalid index location: " + where);
      }
    } else if (option_like(text)) {
      return fail("unknown option: " + text);
    } else if (have_vault) {
      // The flag, not an empty vault field, tells that a directory was given, so even an empty
      // argument counts as the one allowed.
      return fail("create takes exactly one vault directory");
    } else {
      create.vault = args[i];
      have_vault = true;
    }
  }
  if (!have_vault) {
    return fail("usage: kestrin-cli create <vault-dir> [--name <text>] [--index beside|central]");
  }
  return Command{std::move(create)};
}

// The five words of folder export files: positional count and accepted flags.
struct PackWord {
  std::string_view word;
  std::size_t positional;
  // Slots that are not needed hold empty views, which parse_pack skips.
  std::array<std::string_view, 3> flags;
};
constexpr std::array<PackWord, 5> kPackWords{{
    {"export", 3, {"--versions", "--replace", "--fast"}},
    {"import", 2, {"--overwrite", "--versions-folder", {}}},
    {"pack-info", 1, {}},
    {"profile-export", 2, {"--replace", {}, {}}},
    {"profile-import", 2, {"--replace", {}, {}}},
}};

// Sorts the arguments into flags and positionals first and judges them afterwards, so flags may
// stand before, between or after the paths. Positionals keep their original bytes. A flag given
// twice is accepted and appears twice in the list.
ParseResult parse_pack(const PackWord& spec, Args args) {
  Command::Pack pack{std::string(spec.word), {}, {}};
  for (const std::string& arg : args) {
    std::string text = lossy_utf8(arg);
    if (option_like(text)) {
      pack.flags.push_back(std::move(text));
    } else {
      pack.positional.push_back(arg);
    }
  }
  auto accepted = [&](const std::string& flag) {
    return std::ranges::any_of(spec.flags,
                               [&](std::string_view f) { return !f.empty() && f == flag; });
  };
  // A wrong count and an unknown flag share one answer. For example, "export" with two paths fails
  // on the count, and "pack-info" fails on any flag because its three slots are empty.
  if (pack.positional.size() != spec.positional || !std::ranges::all_of(pack.flags, accepted)) {
    return fail("usage: kestrin-cli " + pack.word + " \u2026 (see help; password on stdin)");
  }
  return Command{std::move(pack)};
}

// Takes the target id and an optional mode, both by position.
ParseResult parse_backup_start(Args args) {
  auto usage = [] { return fail("usage: kestrin-cli backup-start <target-id> [run|full]"); };
  if (args.size() > 2) return usage();
  // A missing target becomes the empty text, which the length check below turns into the usage
  // message, so no separate test for zero arguments is needed.
  std::string target = args.empty() ? std::string() : lossy_utf8(args[0]);
  std::string mode = args.size() < 2 ? std::string("run") : lossy_utf8(args[1]);
  // Exactly 16 hex digits in either case; the letters are passed on as typed, not folded to one
  // case.
  if (target.size() != 16 || !std::ranges::all_of(target, is_hex_digit)) return usage();
  if (mode != "run" && mode != "full") return usage();
  return Command{Command::BackupStart{std::move(target), std::move(mode)}};
}

}  // namespace

// Reads an unsigned decimal with an optional leading '+'. A '-' is not skipped and so fails the
// digit check, even in "-0". Leading zeros are fine: "+007" gives 7.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid number: " + text);
  }
  // A number above 18446744073709551615 passes the digit check but is refused here, with the same
  // message as malformed text.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return fail("invalid number: " + text);
  return value;
}

ParseResult parse_history(Args args) {
  if (args.size() != 2) return fail("usage: kestrin-cli history <vault-dir> <file>");
  return Command{Command::History{args[0], args[1]}};
}

// Serves both words: they share one grammar and differ only in the last field, which is true for
// "unprotect".
ParseResult parse_protect(std::string_view word, Args args) {
  if (args.size() != 2)
    return fail("usage: kestrin-cli " + std::string(word) + " <vault-dir> <folder>");
  return Command{Command::Protect{args[0], args[1], word == "unprotect"}};
}

// The first three arguments are taken by position and options may only follow them. With
// "--replace v 5 t" the id would be read from "v" and refused as an invalid revision id.
ParseResult parse_restore(Args args) {
  if (args.size() < 3) {
    return fail("usage: kestrin-cli restore <vault-dir> <revision-id> <target> [--replace]");
  }
  std::string id_text = lossy_utf8(args[1]);
  std::optional<std::int64_t> id = parse_i64(id_text);
  if (!id) return fail("invalid revision id: " + id_text);
  Command::Restore restore{args[0], *id, args[2], false};
  for (std::size_t i = 3; i < args.size(); ++i) {
    std::string text = lossy_utf8(args[i]);
    if (text == "--replace") {
      restore.replace = true;
    } else if (option_like(text)) {
      return fail("unknown option: " + text);
    } else {
      return fail("unexpected argument: " + text);
    }
  }
  return Command{std::move(restore)};
}

ParseResult parse_scan(Args args) {
  Command::Scan scan;
  bool have_vault = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string text = lossy_utf8(args[i]);
    if (text == "--timeout-secs") {
      if (i + 1 >= args.size()) return fail("--timeout-secs requires a number");
      auto n = parse_u64(args[++i]);
      // The error text is wrapped again because the number's result type differs from ParseResult.
      if (!n) return fail(n.error());
      scan.timeout_secs = *n;
    } else if (option_like(text)) {
      return fail("unknown option: " + text);
    } else if (have_vault) {
      return fail("scan takes exactly one vault directory");
    } else {
      scan.vault = args[i];
      have_vault = true;
    }
  }
  if (!have_vault) return fail("usage: kestrin-cli scan <vault-dir> [--timeout-secs N]");
  return Command{std::move(scan)};
}

ParseResult parse_watch(Args args) {
  Command::Watch watch;
  bool have_vault = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only valid UTF-8 is ever taken for an option word.
    const bool text = is_valid_utf8(arg);
    if (text && (arg == "--worker" || arg == "--reconcile-secs" || arg == "--run-secs")) {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      // Taken before the options are told apart, since all three need a value; its bytes are kept
      // as given for the worker.
      const std::string& value = args[++i];
      if (arg == "--worker") {
        watch.worker = value;
        continue;
      }
      auto n = parse_u64(value);
      if (!n) return fail(n.error());
      if (arg == "--reconcile-secs") {
        // Zero is raised to 1 here, whereas --run-secs keeps a zero as given.
        watch.reconcile_secs = std::max<std::uint64_t>(*n, 1);
      } else {
        watch.run_secs = *n;
      }
    } else if (text && option_like(arg)) {
      return fail("unknown option: " + arg);
    } else if (have_vault) {
      return fail("watch takes exactly one vault directory");
    } else {
      watch.vault = arg;
      have_vault = true;
    }
  }
  if (!have_vault) return fail("usage: kestrin-cli watch <vault-dir> [options]");
  return Command{std::move(watch)};
}

ParseResult parse_serve(Args args) {
  Command::Serve serve;
  bool have_vault = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool text = is_valid_utf8(arg);
    if (text && arg == "--port") {
      if (i + 1 >= args.size()) return fail("--port needs a value");
      auto n = parse_u64(args[++i]);
      if (!n) return fail(n.error());
      // Must come before the narrowing cast, which would turn 65536 into port 0. Port 0 itself is
      // accepted.
      if (*n > 65535) return fail("--port must be 0-65535");
      serve.port = static_cast<std::uint16_t>(*n);
    } else if (text && option_like(arg)) {
      return fail("unknown option: " + arg);
    } else if (have_vault) {
      return fail("serve takes exactly one vault directory");
    } else {
      serve.vault = arg;
      have_vault = true;
    }
  }
  if (!have_vault) return fail("usage: kestrin-cli serve <vault-dir> [--port N]");
  return Command{std::move(serve)};
}

ParseResult parse_server(Args args) {
  Command::Server server;
  bool have_data = false;
  // Arguments are read as option and value pairs, so there are no positionals: whatever stands at
  // an even index must be a known option.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    // Tested inside each option's branch, so an unknown last word is reported as unknown and not
    // as lacking a value.
    const bool has_value = i + 1 < args.size();
    if (!is_valid_utf8(option)) return fail("unknown option: " + lossy_utf8(option));
    if (option == "--data") {
      if (!has_value) return fail("--data needs a folder");
      server.data = args[i + 1];
      have_data = true;
    } else if (option == "--nas") {
      if (!has_value) return fail("--nas needs a folder");
      server.nas = args[i + 1];
    } else if (option == "--name") {
      // The name must be valid UTF-8, unlike the two folders, which are stored byte for byte.
      if (!has_value || !is_valid_utf8(args[i + 1])) return fail("--name needs a value");
      server.name = args[i + 1];
    } else {
      return fail("unknown option: " + option);
    }
  }
  if (!have_data) {
    return fail("usage: kestrin-cli server --data <folder> [--name <text>] [--nas <folder>]");
  }
  return Command{std::move(server)};
}

// Expects the command word in args[0], with no program name before it, and hands the remaining
// arguments to that command's parser.
ParseResult parse_args(Args args) {
  if (args.empty()) return fail("unknown command: ");
  const std::string word = lossy_utf8(args[0]);
  Args rest = args.subspan(1);

  if (word == "create") return parse_create(rest);
  if (word == "status") {
    if (rest.size() != 1) return fail("usage: kestrin-cli status <vault-dir>");
    return Command{Command::Status{rest[0]}};
  }
  if (word == "history") return parse_history(rest);
  if (word == "restore") return parse_restore(rest);
  if (word == "scan") return parse_scan(rest);
  if (word == "protect" || word == "unprotect") return parse_protect(word, rest);
  if (word == "watch") return parse_watch(rest);
  if (word == "serve") return parse_serve(rest);
  if (word == "server") return parse_server(rest);
  for (const PackWord& spec : kPackWords) {
    if (word == spec.word) return parse_pack(spec, rest);
  }
  if (word == "import-key") {
    if (rest.size() != 1) {
      return fail(
          "usage: kestrin-cli import-key <file.kskey> --key-backup <folder> (password on stdin)");
    }
    return Command{Command::ImportKey{rest[0]}};
  }
  if (word == "backup-start") return parse_backup_start(rest);
  if (word == "sync-cleanup") {
    if (rest.size() != 1) return fail("usage: kestrin-cli sync-cleanup <vault-dir>");
    return Command{Command::SyncCleanup{rest[0]}};
  }
  if (word == "relocate") {
    // Checks only the minimum common to the three forms; the first word and the exact count for
    // each form are not examined here.
    if (rest.size() < 3) {
      return fail(
          "usage: kestrin-cli relocate vault <vault-dir> <new-parent> | index <vault-dir> "
          "beside|central|<folder> | share <vault-dir> <share-id> <new-folder>");
    }
    return Command{Command::Relocate{lossy_utf8(rest[0]), rest[1],
                                     std::vector<std::string>(rest.begin() + 2, rest.end())}};
  }
  if (word == "access-restore") {
    if (rest.size() != 2) return fail("usage: kestrin-cli access-restore <folder> <access.json>");
    return Command{Command::AccessRestore{lossy_utf8(rest[0]), rest[1]}};
  }
  // Asked after the words above, so a word handled there never reaches the store commands.
  if (storecmd::is_store_word(word)) {
    auto store = storecmd::parse(word, rest);
    if (!store) return fail(std::move(store.error()));
    return Command{Command::Store{std::move(*store)}};
  }
  if (word == "--version") return fail("--version takes no arguments");
  return fail("unknown command: " + word);
}

}  // namespace kestrin_cli
