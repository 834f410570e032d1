#pragma once
// The benchmarks' mixed tree (small text files in 50 folders beside large
// random files) and the small file helpers the sync benchmarks share.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace kestrin_bench {

// Writes `bytes` to `p` (making its folder) and dates it `age_secs` back, so a
// scan sees it as settled.
inline void write_aged(const std::filesystem::path& p, const std::string& bytes, int age_secs) {
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::last_write_time(
      p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_secs));
}

// `small` text files of 100 to 8,099 bytes under d0..d49 and `large` random
// files of `mib` MiB under large/, the same for every run; returns their bytes.
inline std::uint64_t make_mixed_tree(const std::filesystem::path& root, int small, int large,
                                     int mib) {
  std::mt19937_64 rng(1);
  std::uint64_t bytes = 0;
  for (int i = 0; i < small; ++i) {
    std::string s(100 + rng() % 8000, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    bytes += s.size();
    write_aged(root / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt"), s, 100);
  }
  for (int i = 0; i < large; ++i) {
    std::string s(static_cast<std::size_t>(mib) << 20, '\0');
    for (std::size_t k = 0; k + 8 <= s.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&s[k], &v, 8);
    }
    bytes += s.size();
    write_aged(root / "large" / ("big" + std::to_string(i) + ".bin"), s, 100);
  }
  return bytes;
}

// Regular files under `root`, the sync's landing files left out.
inline std::uint64_t count_synced(const std::filesystem::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().rfind(".kssync-", 0) != 0) ++n;
  }
  return n;
}

inline std::string content_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace kestrin_bench
