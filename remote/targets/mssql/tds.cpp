/*
 * Builds the payloads of a TDS login, SQL batch and RPC call, and turns the bytes of an answer
 * back into rows, errors and session changes; no socket is touched here. The login and request
 * builders append little-endian fields to a byte vector, and text passes through utf16le first, so
 * invalid UTF-8 yields none instead of a message. Answers go through Reader, whose failure sticks:
 * read_tokens walks the tokens, keeps the columns of the latest COLMETADATA and gives them to
 * read_value for the rows that follow. Requests inside a transaction must carry, through
 * all_headers, the number an earlier answer reported.
 */
#include "remote/targets/mssql/tds.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "base/utf8.h"

namespace kestrin_remote::mssql {

namespace {

void put16le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites two bytes already in the vector, so at + 1 must lie inside it; login7 resizes its
// fixed part before it fills in the offsets.
void set16le(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The collation sent with Unicode parameters (Latin1_General, code page
// 1252); the server compares by the column's collation.
constexpr std::array<std::uint8_t, 5> kCollation{0x09, 0x04, 0xD0, 0x00, 0x34};

// The column types read_column accepts. A new type needs its constant here, its header layout in
// read_column and its value layout in read_value, since a row cannot be stepped over without
// knowing the length of each value.
constexpr std::uint8_t kNVarChar = 0xE7;
constexpr std::uint8_t kNChar = 0xEF;
constexpr std::uint8_t kBigVarChar = 0xA7;
constexpr std::uint8_t kBigChar = 0xAF;
constexpr std::uint8_t kBigVarBinary = 0xA5;
constexpr std::uint8_t kBigBinary = 0xAD;
constexpr std::uint8_t kIntN = 0x26;
constexpr std::uint8_t kBitN = 0x68;
constexpr std::uint8_t kInt1 = 0x30;
constexpr std::uint8_t kBit = 0x32;
constexpr std::uint8_t kInt2 = 0x34;
constexpr std::uint8_t kInt4 = 0x38;
constexpr std::uint8_t kInt8 = 0x7F;

// In the 8-byte total of a chunked value, all ones means NULL and one less means that the length
// is not known beforehand.
constexpr std::uint64_t kPlpNull = ~std::uint64_t{0};
constexpr std::uint64_t kPlpUnknown = ~std::uint64_t{0} - 1;

// A bounds-checked reader; every read fails once the input is short.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ >= in_.size(); }
  std::size_t left() const { return in_.size() - at_; }
  std::uint8_t u8() {
    // A zero may also mean short input, so callers ask ok() before they act on what they read. The
    // same holds for the wider reads.
    if (!need(1)) return 0;
    return in_[at_++];
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    const std::uint16_t v = static_cast<std::uint16_t>(in_[at_] | (in_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in_[at_ + i]} << (8 * i);
    at_ += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{in_[at_ + i]} << (8 * i);
    at_ += 8;
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!need(n)) return {};
    auto s = in_.subspan(at_, n);
    at_ += n;
    return s;
  }
  void skip(std::size_t n) { take(n); }
  void fail() { ok_ = false; }

 private:
  bool need(std::size_t n) {
    // Compared with what is left rather than as at_ + n, which could wrap for a huge n. at_ never
    // passes the end, so the subtraction cannot wrap either. After one failure ok_ stays false and
    // later reads return zeros or empty spans without moving at_.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// What read_value must know of a column to find the end of its value. Rows carry no types of their
// own, so these entries must stay in the order of the COLMETADATA token.
struct Column {
  std::uint8_t type = 0;
  std::uint16_t max = 0;  // declared length of variable types
  bool plp = false;
  std::string name;
};

bool is_text(std::uint8_t t) {
  return t == kNVarChar || t == kNChar || t == kBigVarChar || t == kBigChar;
}
bool is_unicode(std::uint8_t t) { return t == kNVarChar || t == kNChar; }
bool is_binary(std::uint8_t t) { return t == kBigVarBinary || t == kBigBinary; }
// Bytes of a type whose values travel without a length in front; 0 marks every other type, which
// read_column uses to refuse unknown ones.
std::size_t fixed_size(std::uint8_t t) {
  switch (t) {
    case kInt1:
    case kBit:
      return 1;
    case kInt2:
      return 2;
    case kInt4:
      return 4;
    case kInt8:
      return 8;
    default:
      return 0;
  }
}

// The length byte counts UTF-16 code units, not bytes: a name of 7 units is followed by 14 bytes.
// None for a cut name and for one with an unpaired surrogate.
std::optional<std::string> b_varchar(Reader& r) {
  const std::size_t n = r.u8();
  auto bytes = r.take(2 * n);
  if (!r.ok()) return std::nullopt;
  return utf8_of_utf16le(bytes);
}

std::optional<Column> read_column(Reader& r) {
  Column c;
  r.u32();  // user type
  r.u16();  // flags
  c.type = r.u8();
  if (is_text(c.type) || is_binary(c.type)) {
    c.max = r.u16();
    // A declared length of 0xFFFF marks a (MAX) column, whose values come in chunks under an
    // 8-byte total instead of behind a 2-byte length.
    c.plp = c.max == 0xFFFF;
    // Character types carry a 5-byte collation after the length and binary types do not; skipping
    // it for both would eat into the column's name.
    if (is_text(c.type)) r.skip(kCollation.size());
  } else if (c.type == kIntN || c.type == kBitN) {
    c.max = r.u8();
    // For the nullable integers the declared length is the width of every value that is not NULL,
    // so a width other than 1, 2, 4 or 8 is refused before any row is read.
    if (c.type == kIntN && c.max != 1 && c.max != 2 && c.max != 4 && c.max != 8)
      return std::nullopt;
    if (c.type == kBitN && c.max != 1) return std::nullopt;
  } else if (fixed_size(c.type) == 0) {
    return std::nullopt;  // a type the store never reads
  }
  auto name = b_varchar(r);
  if (!r.ok() || !name) return std::nullopt;
  c.name = std::move(*name);
  return c;
}

std::int64_t integer_of(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint64_t{b[i]} << (8 * i);
  // A single byte is left unsigned because tinyint has no sign: FF gives 255. For two bytes FE FF,
  // v is 0xFFFE and the mask sets the bits from 16 up, which gives -2. Eight bytes are kept out,
  // as a shift by 64 would be undefined.
  if (b.size() < 8 && !b.empty() && (b.back() & 0x80) && b.size() > 1) {
    v |= ~std::uint64_t{0} << (8 * b.size());  // sign-extend smallint, int
  }
  return static_cast<std::int64_t>(v);
}

// The two kinds of nothing differ here: none means that the bytes break the format and ends the
// whole read, while an empty Value is an SQL NULL and is a valid result.
std::optional<Value> read_value(Reader& r, const Column& c) {
  std::optional<Bytes> data;
  if (c.plp) {
    const std::uint64_t total = r.u64();
    if (!r.ok()) return std::nullopt;
    if (total == kPlpNull) return Value{};
    Bytes collected;
    if (total != kPlpUnknown) {
      // The announced total is checked against the bytes present before it is reserved, so a huge
      // number in a short message cannot ask for that much memory.
      if (total > r.left()) return std::nullopt;
      collected.reserve(total);
    }
    while (true) {
      const std::uint32_t n = r.u32();
      if (!r.ok()) return std::nullopt;
      // A chunk of length 0 ends the value. For a value of 5 bytes the stream may hold total 5,
      // chunk 3, chunk 2, then 0; an empty value is total 0 followed at once by 0.
      if (n == 0) break;
      auto chunk = r.take(n);
      if (!r.ok()) return std::nullopt;
      collected.insert(collected.end(), chunk.begin(), chunk.end());
    }
    if (total != kPlpUnknown && collected.size() != total) return std::nullopt;
    data = std::move(collected);
  } else if (is_text(c.type) || is_binary(c.type)) {
    const std::uint16_t n = r.u16();
    if (!r.ok()) return std::nullopt;
    // 0xFFFF is NULL, while a length of 0 is an empty text or binary value.
    if (n == 0xFFFF) return Value{};
    auto bytes = r.take(n);
    if (!r.ok()) return std::nullopt;
    data = Bytes(bytes.begin(), bytes.end());
  } else if (c.type == kIntN || c.type == kBitN) {
    const std::uint8_t n = r.u8();
    if (!r.ok()) return std::nullopt;
    if (n == 0) return Value{};
    // Only 0 (NULL) and the declared width are possible lengths here.
    if (n != c.max) return std::nullopt;
    auto bytes = r.take(n);
    if (!r.ok()) return std::nullopt;
    return Value{integer_of(bytes)};
  } else {
    auto bytes = r.take(fixed_size(c.type));
    if (!r.ok()) return std::nullopt;
    return Value{integer_of(bytes)};
  }
  if (is_binary(c.type)) return Value{std::move(*data)};
  if (is_unicode(c.type)) {
    if (data->size() % 2 != 0) return std::nullopt;
    auto text = utf8_of_utf16le(*data);
    if (!text) return std::nullopt;
    return Value{std::move(*text)};
  }
  return Value{std::string(data->begin(), data->end())};
}

}  // namespace

// The length goes high byte first, unlike the numbers in the login and request payloads. It has 16
// bits: the 18-byte PRELOGIN payload gives 18 + 8 = 26, sent as 00 1A.
std::array<std::uint8_t, kHeader> header(std::uint8_t type, std::uint8_t status, std::size_t length,
                                         std::uint8_t packet_id) {
  return {type,
          status,
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          0,
          0,
          packet_id,
          0};
}

// Offsets count from the start of the payload: two entries of 5 bytes and the terminator take 11,
// the version's 6 bytes end at 17, and the encryption byte is the last one. A further option would
// move both offsets by 5.
Bytes prelogin(std::uint8_t enc) {
  return {0x00, 0x00, 0x0B, 0x00, 0x06,  // VERSION at 11, 6 bytes
          0x01, 0x00, 0x11, 0x00, 0x01,  // ENCRYPTION at 17, 1 byte
          0xFF,                          // terminator
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, enc};
}

std::optional<std::uint8_t> encryption(std::span<const std::uint8_t> p) {
  for (std::size_t at = 0;; at += 5) {
    // The terminator is tested before the bound below because it is a single byte, not a 5-byte
    // entry, and may be the last byte of the payload.
    if (at < p.size() && p[at] == 0xFF) return std::nullopt;
    if (at + 5 > p.size()) return std::nullopt;
    const std::uint8_t token = p[at];
    const std::size_t offset = (std::size_t{p[at + 1]} << 8) | p[at + 2];
    const std::size_t length = (std::size_t{p[at + 3]} << 8) | p[at + 4];
    // Entries of other options, or with another length, are passed over. In prelogin(3) the entry
    // at 0 is skipped, the one at 5 points to offset 17, and p[17] is 3.
    if (token != 0x01 || length != 1) continue;
    if (offset < p.size()) return p[offset];
    return std::nullopt;
  }
}

std::optional<Bytes> utf16le(std::string_view s) {
  Bytes out;
  // Enough for every input: one byte of ASCII becomes two, and a sequence of four becomes four.
  // The buffer therefore never grows, which for a password means that no earlier copy stays in
  // freed memory.
  out.reserve(2 * s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t n = 0;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      n = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      n = 4;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past the last code point and surrogates written as UTF-8. C0
    // AF, for example, decodes to 0x2F, which is below the minimum 0x80 of a two-byte sequence.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      // Above U+FFFF the code point is split into two units. For U+1F600, v is 0xF600: the high
      // part 0x3D gives D83D and the low part 0x200 gives DE00.
      const char32_t v = cp - 0x10000;
      put16le(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      put16le(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put16le(out, static_cast<std::uint16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> utf8_of_utf16le(std::span<const std::uint8_t> b) {
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t cp = b[i] | (b[i + 1] << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a whole unit after it; at the end of the input it is unpaired, and
      // the text is refused rather than repaired.
      if (i + 3 >= b.size()) return std::nullopt;
      const char32_t lo = b[i + 2] | (b[i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      // Steps over the low surrogate; the loop itself adds the other two bytes.
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    kestrin::base::append_utf8(out, cp);
  }
  return out;
}

std::optional<Bytes> login7(const Login& login) {
  // The size of the part before the text data: 36 bytes up to the table, nine pairs of 4, the
  // client id of 6, three more pairs of 4 and a last 4-byte field left zero: 36 + 36 + 6 + 12 + 4
  // = 94.
  constexpr std::size_t kFixed = 94;
  auto user = utf16le(login.user);
  auto password = utf16le(login.password);
  auto database = utf16le(login.database);
  auto app = utf16le(login.app);
  auto host = utf16le("localhost");
  auto library = utf16le("kestrin");
  if (!user || !password || !database || !app || !host || !library) return std::nullopt;
  // Works on each byte of the UTF-16 text, zeros included: "a" is 61 00 and becomes 16 xor A5 =
  // B3, then A5.
  for (auto& b : *password) b = static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
  // The sizes are in bytes, so each of the three may have up to 128 UTF-16 code units; a longer
  // one gives none.
  if (user->size() > 256 || password->size() > 256 || database->size() > 256) return std::nullopt;

  Bytes out;
  put32le(out, 0);           // length, set below
  put32le(out, 0x74000004);  // TDS 7.4
  put32le(out, login.packet_size);
  put32le(out, 0);  // client program version
  put32le(out, static_cast<std::uint32_t>(::getpid()));
  put32le(out, 0);      // connection id
  out.push_back(0xE0);  // USE_DB, INIT_DB_FATAL, SET_LANG
  out.push_back(0x03);  // INIT_LANG_FATAL, ODBC
  out.push_back(0x00);  // SQL type default
  out.push_back(0x00);
  put32le(out, 0);       // time zone
  put32le(out, 0x0409);  // LCID
  // Offset and length pairs, then the client id and the rest.
  const std::size_t table = out.size();
  out.resize(kFixed, 0);
  Bytes data;
  // Reserved whole, so that no copy of the password is left behind by growth.
  data.reserve(host->size() + user->size() + password->size() + app->size() + library->size() +
               database->size());
  // Writes one pair and appends its text. The offset counts from the start of the payload, the
  // length counts code units: the host "localhost" gets offset 94 and length 9, and the user then
  // starts at 94 + 18 = 112. An empty field points at the current end with length 0.
  const auto field = [&](std::size_t slot, const Bytes& utf16) {
    set16le(out, table + 4 * slot, static_cast<std::uint16_t>(kFixed + data.size()));
    set16le(out, table + 4 * slot + 2, static_cast<std::uint16_t>(utf16.size() / 2));
    data.insert(data.end(), utf16.begin(), utf16.end());
  };
  const Bytes empty;
  field(0, *host);
  field(1, *user);
  field(2, *password);
  field(3, *app);
  field(4, empty);  // server name
  field(5, empty);  // extension
  field(6, *library);
  field(7, empty);  // language
  field(8, *database);
  // 9 is the 6-byte client id (zeros); SSPI, attach file and change password
  // follow as empty fields at the offset of the data's end.
  const std::size_t after_id = table + 4 * 9 + 6;
  for (std::size_t i = 0; i < 3; ++i) {
    set16le(out, after_id + 4 * i, static_cast<std::uint16_t>(kFixed + data.size()));
    set16le(out, after_id + 4 * i + 2, 0);
  }
  out.insert(out.end(), data.begin(), data.end());
  const auto length = static_cast<std::uint32_t>(out.size());
  // The length counts the whole payload, itself included, and is known only after the texts are
  // appended.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  // The obfuscated password is gone from the scratch buffer; the message
  // itself is wiped by the caller after sending.
  std::memset(data.data(), 0, data.size());
  std::memset(password->data(), 0, password->size());
  return out;
}

// Both lengths count their own four bytes: 4 + 2 + 8 + 4 = 18 for the one header, and 4 more for
// the total. Every batch and RPC payload must begin with this block.
void all_headers(Bytes& out, std::uint64_t transaction) {
  put32le(out, 22);      // total length
  put32le(out, 18);      // this header's length
  put16le(out, 0x0002);  // transaction descriptor
  put64le(out, transaction);
  put32le(out, 1);  // outstanding requests
}

std::optional<Bytes> sql_batch(std::string_view sql, std::uint64_t transaction) {
  auto text = utf16le(sql);
  if (!text) return std::nullopt;
  Bytes out;
  all_headers(out, transaction);
  out.insert(out.end(), text->begin(), text->end());
  return out;
}

namespace {

// An unnamed parameter's name and status byte.
void param_prefix(Bytes& out) {
  out.push_back(0);  // name length
  out.push_back(0);  // status
}

void nvarchar_param(Bytes& out, const Bytes& utf16) {
  param_prefix(out);
  out.push_back(kNVarChar);
  // Up to 8000 bytes (4000 code units) fit the plain form with a 2-byte length; there an empty
  // text has length 0 and stays distinct from NULL. Longer text needs the chunked form: the total,
  // one chunk holding everything, and a zero that ends it.
  if (utf16.size() <= 8000) {
    put16le(out, 8000);
    out.insert(out.end(), kCollation.begin(), kCollation.end());
    put16le(out, static_cast<std::uint16_t>(utf16.size()));
    out.insert(out.end(), utf16.begin(), utf16.end());
    return;
  }
  put16le(out, 0xFFFF);
  out.insert(out.end(), kCollation.begin(), kCollation.end());
  put64le(out, utf16.size());
  put32le(out, static_cast<std::uint32_t>(utf16.size()));
  out.insert(out.end(), utf16.begin(), utf16.end());
  put32le(out, 0);
}

void varbinary_max_param(Bytes& out, const Bytes& bytes) {
  param_prefix(out);
  out.push_back(kBigVarBinary);
  put16le(out, 0xFFFF);
  put64le(out, bytes.size());
  // For an empty value a chunk would have length 0, which already ends the value; the zero written
  // below would then be read as the start of the next parameter.
  if (!bytes.empty()) {
    put32le(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  put32le(out, 0);
}

}  // namespace

// The parameters are named by position: one text and one byte string are declared as "@P1
// nvarchar(max),@P2 varbinary(max)", and their values follow unnamed in that order. The statement
// must use the same numbers. One text that is not valid UTF-8 makes the whole call none.
std::optional<Bytes> execute_sql(std::string_view sql, const std::vector<Param>& params,
                                 std::uint64_t transaction) {
  std::string declaration;
  std::vector<Bytes> texts;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) declaration += ",";
    declaration += "@P" + std::to_string(i + 1);
    declaration +=
        std::holds_alternative<std::string>(params[i]) ? " nvarchar(max)" : " varbinary(max)";
  }
  auto stmt = utf16le(sql);
  auto decl = utf16le(declaration);
  if (!stmt || !decl) return std::nullopt;
  Bytes out;
  all_headers(out, transaction);
  put16le(out, 0xFFFF);  // a procedure by its id
  put16le(out, 10);      // sp_executesql
  put16le(out, 0);       // option flags
  nvarchar_param(out, *stmt);
  nvarchar_param(out, *decl);
  for (const auto& p : params) {
    if (const auto* text = std::get_if<std::string>(&p)) {
      auto utf16 = utf16le(*text);
      if (!utf16) return std::nullopt;
      nvarchar_param(out, *utf16);
    } else {
      varbinary_max_param(out, std::get<Bytes>(p));
    }
  }
  return out;
}

std::optional<Response> read_tokens(std::span<const std::uint8_t> message) {
  Reader r(message);
  Response out;
  std::vector<Column> columns;
  // Tells an answer without column data from one whose column list is in force; a row is refused
  // while this is false.
  bool have_columns = false;
  while (!r.done()) {
    const std::uint8_t token = r.u8();
    switch (token) {
      case 0x81: {  // COLMETADATA
        const std::uint16_t count = r.u16();
        // Cleared first, so that rows of a new set are never read by the columns of the one
        // before.
        columns.clear();
        have_columns = count != 0xFFFF;
        if (!have_columns) break;
        ResultSet set;
        for (std::uint16_t i = 0; i < count && r.ok(); ++i) {
          auto c = read_column(r);
          if (!c) return std::nullopt;
          set.columns.push_back(c->name);
          columns.push_back(std::move(*c));
        }
        out.sets.push_back(std::move(set));
        break;
      }
      case 0xD1:    // ROW
      case 0xD2: {  // NBCROW
        if (!have_columns || out.sets.empty()) return std::nullopt;
        std::span<const std::uint8_t> nulls;
        // This row form begins with one bit per column, lowest bit first, in whole bytes: 9
        // columns take 2 bytes. A column whose bit is set has no bytes in the row, so reading a
        // value for it would shift all later ones.
        if (token == 0xD2) nulls = r.take((columns.size() + 7) / 8);
        if (!r.ok()) return std::nullopt;
        Row row;
        row.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
          if (token == 0xD2 && (nulls[i / 8] >> (i % 8)) & 1) {
            row.emplace_back();
            continue;
          }
          auto v = read_value(r, columns[i]);
          if (!v) return std::nullopt;
          row.push_back(std::move(*v));
        }
        out.sets.back().rows.push_back(std::move(row));
        break;
      }
      case 0xFD:    // DONE
      case 0xFE:    // DONEPROC
      case 0xFF: {  // DONEINPROC
        const std::uint16_t status = r.u16();
        r.u16();  // current command
        r.u64();  // row count
        // An error bit can stand without an ERROR token, so it is kept apart from out.error.
        if (status & 0x0002) out.done_error = true;
        break;
      }
      case 0xAA:    // ERROR
      case 0xAB: {  // INFO
        const std::uint16_t length = r.u16();
        auto body = r.take(length);
        if (!r.ok()) return std::nullopt;
        // A second reader over the token's own bytes keeps these reads inside the token, and the
        // texts after the severity are passed over with it.
        Reader b(body);
        ServerError e;
        e.number = b.u32();
        b.u8();  // state
        e.severity = b.u8();
        if (!b.ok()) return std::nullopt;
        // INFO has the same layout but reports no failure, so its numbers are dropped. Of several
        // errors the first is kept.
        if (token == 0xAA && !out.error) out.error = e;
        break;
      }
      case 0xAD: {  // LOGINACK
        const std::uint16_t length = r.u16();
        r.skip(length);
        out.login_ack = true;
        break;
      }
      case 0xE3: {  // ENVCHANGE
        const std::uint16_t length = r.u16();
        auto body = r.take(length);
        if (!r.ok()) return std::nullopt;
        Reader b(body);
        const std::uint8_t type = b.u8();
        if (type == 4) {  // packet size, as decimal text
          auto text = b_varchar(b);
          if (!text) return std::nullopt;
          std::uint32_t size = 0;
          for (char ch : *text) {
            // The limit is tested before each multiplication, so size stays at or below 10,000,009
            // and cannot wrap. "4096" runs through 4, 40, 409 and 4096.
            if (ch < '0' || ch > '9' || size > 1'000'000) return std::nullopt;
            size = size * 10 + static_cast<std::uint32_t>(ch - '0');
          }
          out.packet_size = size;
        } else if (type == 8) {  // begin transaction: 8 bytes new, old empty
          if (b.u8() != 8) return std::nullopt;
          out.transaction = b.u64();
        } else if (type == 9 || type == 10) {  // commit, rollback
          // Zero is what all_headers sends when no transaction is open.
          out.transaction = 0;
        }
        if (!b.ok()) return std::nullopt;
        break;
      }
      case 0x79:  // RETURNSTATUS
        // This token has a fixed 4-byte value and no length in front.
        r.u32();
        break;
      case 0xA9:    // ORDER
      case 0xA4:    // TABNAME
      case 0xA5:    // COLINFO
      case 0xED: {  // SSPI
        const std::uint16_t length = r.u16();
        r.skip(length);
        break;
      }
      case 0xAE: {  // FEATUREEXTACK: features until 0xFF
        // Each feature is an id, a 4-byte length and its data. On short input u8 gives 0, not
        // 0xFF, so it is the loop's ok() test that ends it.
        while (r.ok()) {
          const std::uint8_t id = r.u8();
          if (id == 0xFF) break;
          r.skip(r.u32());
        }
        break;
      }
      default:
        // The length of an unknown token cannot be known, so there is no place to go on reading
        // from.
        return std::nullopt;
    }
    // Checked after every token, so cases above may store what they read without a test of their
    // own: on short input the whole response is dropped.
    if (!r.ok()) return std::nullopt;
  }
  return out;
}

}  // namespace kestrin_remote::mssql
