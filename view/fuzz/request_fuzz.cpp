// Request heads of the web view's server: any bytes get one of its statuses
// and a content type, without a crash or a read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/vault/vault.h"
#include "view/local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kestrin_view::local::kMaxHead) return 0;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const kestrin_view::local::Opener opener =
      []() -> std::expected<kestrin::vault::Vault, std::string> {
    return std::unexpected(std::string("closed"));
  };
  const kestrin_view::local::Site site{4810, "00112233445566778899aabbccddeeff", std::nullopt};
  const auto a = kestrin_view::local::answer(head, site, opener);
  switch (a.status) {
    case 200:
    case 303:
    case 304:
    case 403:
    case 404:
    case 405:
    case 500:
      break;
    default:
      std::abort();
  }
  if (a.content_type.empty()) std::abort();
  return 0;
}
