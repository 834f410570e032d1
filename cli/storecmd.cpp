#include "cli/storecmd.h"

#include <optional>

#include "base/utf8.h"
#include "ipc/service_client.h"

namespace kestrin_cli::storecmd {

namespace {

bool absolute(std::string_view raw) { return !raw.empty() && raw.front() == '/'; }

std::unexpected<std::string> usage() { return std::unexpected(std::string(kUsage)); }

}  // namespace

bool is_store_word(std::string_view word) {
  return word == "store-list" || word == "service-move-back" || word == "prepare-protection";
}

std::string_view word(const Command& command) {
  switch (command.value.index()) {
    case 0: return "store-list";
    case 1: return "service-move-back";
    default: return "prepare-protection";
  }
}

std::expected<Command, std::string> parse(std::string_view word,
                                          std::span<const std::string> args) {
  using kestrin::base::is_valid_utf8;
  if (word == "service-move-back") {
    if (args.size() != 2 || args[0] != "--target") return usage();
    if (!is_valid_utf8(args[1]) || !absolute(args[1])) return usage();
    return Command{Command::MoveBack{args[1]}};
  }
  if (word == "prepare-protection") {
    if (args.size() != 2 || !absolute(args[0]) || !absolute(args[1])) return usage();
    return Command{Command::Prepare{args[0], args[1]}};
  }
  if (word != "store-list" || args.empty()) return usage();

  std::optional<std::string> under;
  std::optional<std::string> out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (!is_valid_utf8(option) || i + 1 >= args.size()) return usage();
    const std::string& value = args[i + 1];
    if (option == "--under" && !under) {
      if (!is_valid_utf8(value) || !kestrin_ipc::service_client::validate_under(value)) {
        return usage();
      }
      under = value;
    } else if (option == "--out" && !out) {
      if (!absolute(value)) return usage();
      out = value;
    } else {
      return usage();
    }
  }
  if (!under || !out) return usage();
  return Command{Command::List{std::move(*under), std::move(*out)}};
}

}  // namespace kestrin_cli::storecmd
