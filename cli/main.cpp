// kestrin-cli: one process, one command, one exit code.

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/lib.h"

int main(int argc, char** argv) {
  // A reader that went away shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  kestrin_cli::FdWriter out(STDOUT_FILENO);
  kestrin_cli::FdWriter err(STDERR_FILENO);
  return kestrin_cli::run(args, out, err);
}
