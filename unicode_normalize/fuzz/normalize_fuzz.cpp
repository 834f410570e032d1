// Normalises arbitrary bytes under the limits the engine uses for names and
// checks the result against the reference normaliser and against itself.

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unicode_normalize/normalize.h"

namespace un = pn_unicode_normalize;

// The first byte picks the form and the rest is the text, so a leading byte 6 gives 6 % 4 = 2,
// NFKC. A broken property aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto form = static_cast<un::Form>(data[0] % 4);
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const un::Limits limits{8192, 8192, 1024, 8192};
  std::vector<std::uint8_t> buffer(8192, 0);
  auto r = un::normalize_into(input, form, limits, buffer);
  // A refusal is a legitimate answer; only accepted inputs are checked further.
  if (!r) return 0;
  if (r->output_bytes > buffer.size() || r->input_bytes != input.size()) std::abort();
  const std::string out(reinterpret_cast<const char*>(buffer.data()), r->output_bytes);

  // Normalising the output again changes nothing.
  std::vector<std::uint8_t> again(8192, 0);
  // `out` fits in 8192 bytes already, and the wide code point and run limits keep those two counts
  // from refusing it.
  auto r2 = un::normalize_into(out, form, {8192, 1 << 20, 1 << 20, 8192}, again);
  // The sizes are compared first, so `memcmp` only sees equal lengths.
  if (!r2 || r2->output_bytes != out.size() || std::memcmp(again.data(), out.data(), out.size()))
    std::abort();

  // Well-formed input gives what the reference normaliser gives.
  UErrorCode err = U_ZERO_ERROR;
  // With no destination this only validates the input. A non-empty valid text reports a buffer
  // overflow, which is why just the two ill-formed codes are tested and `err` is reset afterwards.
  u_strFromUTF8(nullptr, 0, nullptr, input.data(), static_cast<int32_t>(input.size()), &err);
  if (err == U_INVALID_CHAR_FOUND || err == U_ILLEGAL_ARGUMENT_ERROR) return 0;
  err = U_ZERO_ERROR;
  const icu::Normalizer2* reference =
      form == un::Form::Nfc    ? icu::Normalizer2::getNFCInstance(err)
      : form == un::Form::Nfd  ? icu::Normalizer2::getNFDInstance(err)
      : form == un::Form::Nfkc ? icu::Normalizer2::getNFKCInstance(err)
                               : icu::Normalizer2::getNFKDInstance(err);
  std::string expected;
  reference->normalize(icu::UnicodeString::fromUTF8(input), err).toUTF8String(expected);
  // An error inside the reference is not counted as a mismatch.
  if (U_SUCCESS(err) && expected != out) std::abort();
  return 0;
}
