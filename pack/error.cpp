// The library's error: its kinds and the line a person sees.

#include "pack/pack.h"

namespace kestrin_pack {

// Wraps input/output failures as library errors and turns an error of each kind into one line for
// the user, appending the stored reason where the kind has one.
Error Error::io(IoError e) {
  Error out(Io);
  out.io_ = std::move(e);
  return out;
}

Error Error::io_other(std::string_view text) {
  return io(IoError::custom(kestrin::base::IoKind::Other, std::string(text)));
}

std::string Error::message() const {
  switch (kind_) {
    case Io:
      return io_.text;
    case WrongPassword:
      return "the password is wrong, or the file was changed";
    case NeedsPassword:
      return "this file is protected by a password";
    case PasswordShort:
      return "the password is too short";
    case Damaged:
      return "the file is damaged or incomplete: " + std::string(reason_);
    case Refused:
      return "refused: " + std::string(reason_);
  }
  // Reached only with a value outside the listed kinds; without a default case, the compiler can
  // warn when a new kind is left out.
  return {};
}

}  // namespace kestrin_pack
