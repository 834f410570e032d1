// Content-defined cutting: FastCDC in its 2020 form.
//
// The hash advances two bytes per step: the first byte through the gear
// table shifted left by one bit (tested against the mask shifted likewise),
// the second through the gear table itself. Positions before the average size
// are tested with a mask of one bit more than log2(avg), positions after it
// with one bit fewer (normalisation level 1). The tables are those of the
// published reference, used without a seed, so that cut points, and with
// them the blocks a vault shares, do not depend on this implementation.

#include <cmath>
#include <cstring>
#include <limits>

#include "base/pool.h"
#include "engine/blocks/blocks.h"

namespace kestrin::blocks {

namespace {

constexpr std::array<std::uint64_t, 256> kGear = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7,
    0xc31f385dfbd1632b, 0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649,
    0xaa329b29e08eb499, 0xb67fcbd21e577d58, 0x0027baaada2acf6b, 0xe3ef2d5ac73c2226,
    0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b, 0x1d026304452cec14,
    0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb,
    0xb14b3cfe07b83a5d, 0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98,
    0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c, 0x14300da4c55631d9, 0xe698e9cbc6545c99,
    0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7, 0x485be841f3525e01,
    0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915,
    0x3fb9b15fc9fe7451, 0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2,
    0x10eab6008d5642cf, 0x46f04863257ac804, 0xa52dc42a789a27d3, 0xdaaadf9ce77af565,
    0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6, 0x6bd57f3f25af7968,
    0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2,
    0xad70cf4b2435f302, 0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040,
    0x0889bbcdfc660e41, 0x5e0d4e67dc92128d, 0x72a9f8917063ed97, 0x438b69d409e016e3,
    0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f, 0x9dafbacc58e2d651,
    0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666,
    0x126a2c06ab5a83cb, 0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3,
    0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d, 0xce7b785b1be7ad4f, 0xedb42ef6189fd163,
    0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe, 0x3cd4624c07593ec6,
    0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba,
    0xd141045bfb385cad, 0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9,
    0x9834429db01c39bb, 0x214add07fe086a1f, 0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55,
    0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb, 0x32229d322935bd52,
    0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e,
    0x8af2b688da84a752, 0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a,
    0xc0ce47f889336346, 0x487823e5089b40d8, 0xe4727c7ebc6d9592, 0x5a8f7277e94970ba,
    0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605, 0x5440ab7fc930e748,
    0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69,
    0xe2032ff9e532d9bb, 0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0,
    0x00945fcebdc98d86, 0x8764bbbe99b26ca2, 0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b,
    0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9, 0xbf697e43cac574e5,
    0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845,
    0x168b1a4753aca74b, 0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2,
    0x006a2db95ae8aa93, 0x975b0d623c3d1a8c, 0x18605d3935338c5b, 0x5bb6f6136cad3c71,
    0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29, 0x8c7bf63c2075895f,
    0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78,
    0x95f9b6e90c0a3032, 0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa,
    0xe285fb39f984e583, 0x779a8df72d7619d3, 0xf2d79a8de8d5dd1e, 0xd1037354d66684e2,
    0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11, 0xdb45431078c5f482,
    0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b,
    0x34d98331b1f5b70f, 0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe,
    0x33f77c15ae855efc, 0x3c88b3b912eb109c, 0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87,
    0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39, 0x5654a23d818b2a81,
    0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea,
    0xf48f66b939797e9c, 0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2,
    0xb7d74ae535914d51, 0x4d493b0b11d36469, 0xce264d1dfba9741a, 0xa9d1f2dc7436dc06,
    0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19, 0x4a2a83090aaad40c,
    0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6,
    0xae0e35a0fe46173e, 0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb,
    0xfb1e6e22e08a03b3, 0xea635fdba3698dd0, 0xcf53659328503a5c, 0xcde3b31e6fd5d780,
    0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb, 0xaabd2b2a451504e1,
};

constexpr std::array<std::uint64_t, 256> shifted(const std::array<std::uint64_t, 256>& t) {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] << 1;
  return out;
}
constexpr std::array<std::uint64_t, 256> kGearLs = shifted(kGear);

// kMasks[k] has k bits set, for k = 5..25.
constexpr std::array<std::uint64_t, 26> kMasks = {
    0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000,
    0x0000000000000000, 0x0000000001804110, 0x0000000001803110, 0x0000000018035100,
    0x0000001800035300, 0x0000019000353000, 0x0000590003530000, 0x0000d90003530000,
    0x0000d90103530000, 0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000,
    0x0000d90303537000, 0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000,
    0x0000d91747537000, 0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000,
    0x0000d93777577000, 0x0000db3777577000,
};

constexpr std::size_t kReadBuffer = 4u << 20;

Error cutter_failed() { return Error::damaged("the block cutter failed"); }

}  // namespace

Result<Cutter> Cutter::create(std::uint32_t min, std::uint32_t avg, std::uint32_t max) {
  if (min < 64 || min > 1048576 || avg < 256 || avg > 4194304 || max < 1024 || max > 16777216 ||
      min > avg || avg > max) {
    return std::unexpected(cutter_failed());
  }
  const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(avg))));
  return Cutter(min, avg, max, bits);
}

Cutter::Cutter(std::uint32_t min, std::uint32_t avg, std::uint32_t max, int bits)
    : min_(min),
      avg_(avg),
      max_(max),
      mask_s_(kMasks[static_cast<std::size_t>(bits + 1)]),
      mask_l_(kMasks[static_cast<std::size_t>(bits - 1)]),
      mask_s_ls_(mask_s_ << 1),
      mask_l_ls_(mask_l_ << 1) {}

std::size_t Cutter::cut(base::ByteView data) const {
  const std::size_t n = data.size();
  if (n <= min_) return n;
  const std::size_t end = std::min<std::size_t>(n, max_);
  const std::size_t center = n < avg_ ? n : avg_;
  const std::size_t center_even = center & ~std::size_t{1};
  const std::size_t end_even = end & ~std::size_t{1};
  const std::uint8_t* b = data.data();
  std::uint64_t h = 0;
  std::size_t p = min_ & ~std::uint32_t{1};
  for (; p < center_even; p += 2) {
    h = (h << 2) + kGearLs[b[p]];
    if ((h & mask_s_ls_) == 0) return p;
    h += kGear[b[p + 1]];
    if ((h & mask_s_) == 0) return p + 1;
  }
  for (; p < end_even; p += 2) {
    h = (h << 2) + kGearLs[b[p]];
    if ((h & mask_l_ls_) == 0) return p;
    h += kGear[b[p + 1]];
    if ((h & mask_l_) == 0) return p + 1;
  }
  return end;
}

// A block ends at the first position whose gear hash has no bit of the
// mask in common: past the minimum, a small chance (mask_s) before the
// average size and a larger one (mask_l) after it. The masks use only the
// low 48 bits, and those bits of the hash depend only on the last 48 bytes;
// once a block has hashed that many, whether a position may end it no
// longer depends on where the block began. So the positions that pass each
// mask are found for the whole input at once, in parallel stretches, and
// the blocks are then cut from them in order, only each block's first 48
// hashed bytes scanned again.
namespace {

constexpr std::size_t kSteady = 48;
// The stretch a search started ahead scans in one work item.
constexpr std::size_t kSearchStretch = std::size_t{1} << 20;
constexpr std::uint8_t kPassS = 1, kPassL = 2;

struct Candidate {
  std::uint32_t at;
  std::uint8_t passes;
};

}  // namespace

std::size_t Cutter::cut_all(base::ByteView data, bool last, unsigned threads,
                            std::vector<std::uint32_t>& ends) const {
  const std::size_t n = data.size();
  if (threads < 2 || n > std::numeric_limits<std::uint32_t>::max()) {
    std::size_t pos = 0;
    while (pos < n && (last || n - pos >= max_)) {
      pos += cut(data.subspan(pos, std::min<std::size_t>(n - pos, max_)));
      ends.push_back(static_cast<std::uint32_t>(pos));
    }
    return pos;
  }
  CutSearch search(*this, data, threads);
  return search.cut(last, ends);
}

struct CutSearch::State {
  State(const Cutter& c, base::ByteView d, std::size_t f, std::size_t s)
      : cutter(c),
        data(d),
        first(std::max<std::size_t>(f, 1)),
        stretch(std::max<std::size_t>(s, 1)) {}

  Cutter cutter;
  base::ByteView data;
  // Stretch 0 is [0, first); stretch k > 0 begins at first + (k - 1) * stretch.
  std::size_t first;
  std::size_t stretch;
  // Whether candidates are searched; else `cut` cuts block by block.
  bool searched = false;
  std::vector<std::vector<Candidate>> found;  // by stretch
  base::WorkPool::Handle job;

  std::size_t begin(std::size_t k) const { return k == 0 ? 0 : first + (k - 1) * stretch; }
  std::size_t end(std::size_t k) const { return std::min(data.size(), first + k * stretch); }
};

namespace {

// Appends the positions in [from, to) of `b` that pass a mask, the hash
// taken in from `warm` on (at most kSteady bytes before `from`).
void find_candidates(const std::uint8_t* b, std::size_t warm, std::size_t from, std::size_t to,
                     std::uint64_t mask_s, std::uint64_t mask_l, std::vector<Candidate>& out) {
  // A position that passes either mask has none of the bits they share:
  // one test of those rules out nearly every position.
  const std::uint64_t both = mask_s & mask_l;
  std::uint64_t h = 0;
  for (std::size_t i = warm; i < from; ++i) h = (h << 1) + kGear[b[i]];
  for (std::size_t i = from; i < to; ++i) {
    h = (h << 1) + kGear[b[i]];
    if ((h & both) != 0) [[likely]]
      continue;
    const std::uint8_t passes = static_cast<std::uint8_t>(((h & mask_s) == 0 ? kPassS : 0) |
                                                          ((h & mask_l) == 0 ? kPassL : 0));
    if (passes) out.push_back(Candidate{static_cast<std::uint32_t>(i), passes});
  }
}

}  // namespace

CutSearch::CutSearch(const Cutter& cutter, base::ByteView data, unsigned threads)
    : CutSearch(cutter, data, kSearchStretch, kSearchStretch) {
  State* st = state_.get();
  if (threads < 2 || !st->searched) {
    st->searched = false;
    st->found.clear();
    return;
  }
  // Candidate positions, stretch by stretch.
  st->job = base::WorkPool::shared().start(
      st->found.size(), threads, [this, st](std::size_t k) { scan(k, st->end(k) - st->begin(k)); });
}

CutSearch::CutSearch(const Cutter& cutter, base::ByteView data, std::size_t first,
                     std::size_t stretch)
    : state_(std::make_unique<State>(cutter, data, first, stretch)) {
  State& st = *state_;
  const std::size_t n = data.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return;
  st.searched = true;
  const std::size_t count = n == 0          ? 0
                            : n <= st.first ? 1
                                            : 1 + (n - st.first + st.stretch - 1) / st.stretch;
  st.found.resize(count);
}

CutSearch::~CutSearch() {
  if (state_ && state_->job) base::WorkPool::shared().wait(state_->job);
}

std::size_t CutSearch::stretches() const { return state_->found.size(); }

void CutSearch::scan(std::size_t k, std::size_t len) {
  State& st = *state_;
  if (!st.searched || k >= st.found.size()) return;
  const std::size_t from = st.begin(k);
  const std::size_t to = std::min(st.end(k), from + len);
  // Past the first stretch, the hash of a position among the first kSteady
  // takes in bytes of the stretch before, which may not be in place yet:
  // those positions are left to `cut`. The rest need only this stretch.
  const std::size_t first = k == 0 ? from : std::min(to, from + kSteady);
  find_candidates(st.data.data(), from, first, to, st.cutter.mask_s_, st.cutter.mask_l_,
                  st.found[k]);
}

std::size_t CutSearch::cut(bool last, std::vector<std::uint32_t>& ends) {
  return cut(state_->data.size(), last, ends);
}

std::size_t CutSearch::cut(std::size_t n, bool last, std::vector<std::uint32_t>& ends) {
  State& st = *state_;
  const Cutter& c = st.cutter;
  n = std::min(n, st.data.size());
  if (st.job) {
    base::WorkPool::shared().wait(st.job);
    st.job.reset();
  }
  if (!st.searched) return c.cut_all(st.data.first(n), last, 1, ends);
  // The stretches' candidates in order, each stretch's first kSteady
  // positions searched here, now that the bytes before them are in place.
  const std::uint8_t* b = st.data.data();
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < st.found.size() && st.begin(k) < n; ++k) {
    const std::size_t from = st.begin(k);
    if (k > 0) {
      const std::size_t to = std::min({n, st.end(k), from + kSteady});
      find_candidates(b, from - std::min(from, kSteady), from, to, c.mask_s_, c.mask_l_,
                      candidates);
    }
    for (const Candidate& x : st.found[k]) {
      if (x.at >= n) break;
      candidates.push_back(x);
    }
  }

  auto more = [&](std::size_t pos) { return pos < n && (last || n - pos >= c.max_); };
  std::size_t pos = 0;
  auto next = candidates.begin();
  while (more(pos)) {
    const std::size_t window = std::min<std::size_t>(n - pos, c.max_);
    std::size_t len = window;
    if (window > c.min_) {
      // As `cut`, over the block's first kSteady hashed bytes.
      const std::size_t center = window < c.avg_ ? window : c.avg_;
      const std::size_t center_even = center & ~std::size_t{1};
      const std::size_t end_even = window & ~std::size_t{1};
      const std::uint8_t* p = b + pos;
      const std::size_t start = c.min_ & ~std::uint32_t{1};
      const std::size_t exact_end = std::min(end_even, start + kSteady);
      std::uint64_t h = 0;
      std::size_t t = start;
      bool done = false;
      for (; t < exact_end; t += 2) {
        const bool small = t < center_even;
        h = (h << 2) + kGearLs[p[t]];
        if ((h & (small ? c.mask_s_ls_ : c.mask_l_ls_)) == 0) {
          len = t;
          done = true;
          break;
        }
        h += kGear[p[t + 1]];
        if ((h & (small ? c.mask_s_ : c.mask_l_)) == 0) {
          len = t + 1;
          done = true;
          break;
        }
      }
      if (!done) {
        // Past that, the first candidate that passes the mask of its place.
        next = std::lower_bound(next, candidates.end(), pos + t,
                                [](const Candidate& x, std::size_t at) { return x.at < at; });
        for (auto x = next; x != candidates.end() && x->at - pos < end_even; ++x) {
          const std::size_t at = x->at - pos;
          if (x->passes & (at < center_even ? kPassS : kPassL)) {
            len = at;
            break;
          }
        }
      }
    }
    pos += len;
    ends.push_back(static_cast<std::uint32_t>(pos));
  }
  return pos;
}

FileCutter::FileCutter(int fd, const Cutter& cutter)
    : fd_(fd), cutter_(cutter), buf_(std::max<std::size_t>(kReadBuffer, cutter.max())) {}

Result<void> FileCutter::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (!eof_ && end_ < buf_.size()) {
    auto n = base::read_full(fd_, std::span(buf_).subspan(end_));
    if (!n) return std::unexpected(Error::io(n.error()));
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
  return {};
}

Result<std::optional<base::ByteView>> FileCutter::next() {
  // A cut looks at most `max` bytes ahead; with fewer buffered, read on.
  if (end_ - pos_ < cutter_.max() && !eof_) {
    if (auto f = fill(); !f) return std::unexpected(f.error());
  }
  if (pos_ == end_) return std::optional<base::ByteView>();
  const std::size_t window = std::min<std::size_t>(end_ - pos_, cutter_.max());
  const std::size_t len = cutter_.cut(base::ByteView(buf_.data() + pos_, window));
  if (len == 0 || len > window) return std::unexpected(cutter_failed());
  base::ByteView block(buf_.data() + pos_, len);
  pos_ += len;
  return std::optional<base::ByteView>(block);
}

}  // namespace kestrin::blocks
