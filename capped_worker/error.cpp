#include "capped_worker/error.h"

namespace capped_worker {

std::optional<int> WorkerError::exit_code() const {
  if (const auto* code = std::get_if<std::optional<int>>(&payload_)) return *code;
  return std::nullopt;
}

std::string WorkerError::message() const {
  switch (kind_) {
    case MemoryLimit:
      return "worker memory limit exceeded";
    case WallLimit:
      return "worker wall-clock limit exceeded";
    case Exited: {
      std::optional<int> code = exit_code();
      std::string shown = code ? "Some(" + std::to_string(*code) + ")" : "None";
      return "worker exited unexpectedly (" + shown + ")";
    }
    case Io:
      return "worker I/O error: " + std::get<IoError>(payload_).text;
    case Failed:
      return "transform failed: " + std::get<std::string>(payload_);
  }
  return "worker error";
}

}  // namespace capped_worker
