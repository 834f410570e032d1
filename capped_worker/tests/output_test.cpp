/*
 * Checks both directions of the pipe format against anonymous files instead of a live child.
 * `Frame` builds response bytes, `receive_bytes` plays them to `receive`, and the tests tell three
 * results apart: an `Output`, a `WorkerError` that the child reported in a well-formed response,
 * and an `IoError` for a response that breaks the format. The last two tests run `write_request`
 * from one file into another.
 */
#include "capped_worker/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "capped_worker/os/unix.h"
#include "capped_worker/protocol.h"

namespace capped_worker::output {
namespace {

using kestrin::base::Bytes;
using kestrin::base::IoKind;

// Builds response frames byte by byte.
struct Frame {
  // Starts empty, without the magic, so a case can give a wrong one or none. The builder methods
  // check no limits, which lets the cases build frames that must be refused.
  Bytes b;
  Frame& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Frame& u64(std::uint64_t v) {
    kestrin::base::append_le64(b, v);
    return *this;
  }
  Frame& chunk(std::size_t n, char fill = 'x') {
    u64(n);
    b.insert(b.end(), n, static_cast<std::uint8_t>(fill));
    return *this;
  }
  Frame& end(std::uint8_t status, std::string_view message) {
    // The zero length closes the list of chunks; without it the status byte would be read as part
    // of the next chunk length.
    u64(0);
    b.push_back(status);
    u64(message.size());
    return raw(message);
  }
};

Frame response() { return Frame().raw("CWRSP001"); }

// Reads one response from a file holding `bytes`.
std::expected<Response, IoError> receive_bytes(const Bytes& bytes) {
  auto f = os::unix::anonymous_file("test");
  EXPECT_TRUE(f);
  // Writing leaves the file position at the end, so the file is rewound before reading. The end of
  // the file then stands for a child that closed its output.
  EXPECT_TRUE(kestrin::base::write_all(f->get(), bytes));
  ::lseek(f->get(), 0, SEEK_SET);
  return receive(f->get());
}

TEST(Output, SuccessfulResponsesJoinTheirChunks) {
  struct Case {
    const char* name;
    Frame frame;
    std::size_t length;
  };
  Case cases[] = {
      {"empty", response().end(0, ""), 0},
      {"several", response().chunk(3, 'a').chunk(1, 'b').chunk(2, 'c').end(0, ""), 6},
      {"largest chunk", response().chunk(65536).end(0, ""), 65536},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = receive_bytes(c.frame.b);
    ASSERT_TRUE(r) << r.error().text;
    auto* out = std::get_if<Output>(&*r);
    ASSERT_NE(out, nullptr);
    auto bytes = std::move(*out).into_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.length);
    if (std::string(c.name) == "several") {
      // The length alone would not show chunks joined in the wrong order, so this case uses a
      // different letter for each.
      EXPECT_EQ(kestrin::base::as_text(*bytes), "aaabcc");
    }
  }
}

TEST(Output, ReportedFailuresBecomeWorkerErrors) {
  std::string longest(8192, 'm');
  struct Case {
    Frame frame;
    std::string message;
  };
  // Status 2 gives a fixed text whatever message came with it, while 1 and 3 carry the message on.
  // The 8192-byte message is the longest allowed.
  Case cases[] = {
      {response().end(1, "boom"), "transform failed: boom"},
      {response().end(1, longest), "transform failed: " + longest},
      {response().end(2, "anything at all"), "worker memory limit exceeded"},
      {response().end(3, "disk gone"), "worker I/O error: disk gone"},
      // Output before a failure is dropped.
      {response().chunk(10).end(1, "late"), "transform failed: late"},
  };
  for (auto& c : cases) {
    auto r = receive_bytes(c.frame.b);
    ASSERT_TRUE(r) << r.error().text;
    auto* e = std::get_if<WorkerError>(&*r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message(), c.message);
  }
}

TEST(Output, MalformedResponsesAreRefused) {
  struct Case {
    const char* name;
    Frame frame;
    IoKind kind;
    const char* text;  // null: any text
  };
  // The sizes are one past their limits: 65537 against 65536 for a chunk, 8193 against 8192 for a
  // message. Their bytes are all present, so it is the length that is refused and not a missing
  // tail. Status 4 is the first value after the known ones.
  Case cases[] = {
      {"magic", Frame().raw("CWRSP002").end(0, ""), IoKind::InvalidData, "invalid protocol magic"},
      {"chunk too big", response().chunk(65537).end(0, ""), IoKind::InvalidData,
       "response chunk exceeds protocol maximum"},
      {"message too long", response().end(1, std::string(8193, 'm')), IoKind::InvalidData,
       "oversized error message"},
      {"message on success", response().end(0, "x"), IoKind::InvalidData,
       "invalid response status"},
      {"unknown status", response().end(4, ""), IoKind::InvalidData, "invalid response status"},
      {"message not UTF-8", response().end(1, "\xff\xfe"), IoKind::InvalidData,
       "non-UTF-8 error message"},
      {"ends after magic", response(), IoKind::UnexpectedEof, nullptr},
      {"ends inside a chunk", response().u64(10).raw("abc"), IoKind::UnexpectedEof, nullptr},
      {"ends before the message", response().u64(0).raw("\x01").u64(5).raw("ab"),
       IoKind::UnexpectedEof, nullptr},
      {"empty stream", Frame(), IoKind::UnexpectedEof, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = receive_bytes(c.frame.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.text) {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

TEST(Protocol, RequestFrameIsMagicLengthAndInput) {
  struct Case {
    std::string input;
    std::uint64_t claimed;
  };
  // 70000 bytes do not fit the 65536-byte copy buffer, so that input takes two rounds, 65536 and
  // then 4464 bytes.
  for (const Case& c : {Case{"", 0}, Case{"abc", 3}, Case{std::string(70000, 'q'), 70000}}) {
    auto spool = os::unix::anonymous_file("spool");
    auto sink = os::unix::anonymous_file("sink");
    ASSERT_TRUE(spool && sink);
    ASSERT_TRUE(kestrin::base::write_all(spool->get(), kestrin::base::as_bytes(c.input)));
    ::lseek(spool->get(), 0, SEEK_SET);
    ASSERT_TRUE(protocol::write_request(sink->get(), spool->get(), c.claimed));
    Bytes want = kestrin::base::to_bytes("CWREQ001");
    kestrin::base::append_le64(want, c.claimed);
    kestrin::base::append(want, std::string_view(c.input));
    ::lseek(sink->get(), 0, SEEK_SET);
    // One byte of extra room makes a frame that is too long show up as a difference instead of
    // being cut to the wanted size.
    Bytes got(want.size() + 1);
    auto n = kestrin::base::read_full(sink->get(), got);
    ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_EQ(got, want);
  }
}

TEST(Protocol, SpoolShorterThanItsLengthIsRefused) {
  auto spool = os::unix::anonymous_file("spool");
  auto sink = os::unix::anonymous_file("sink");
  ASSERT_TRUE(kestrin::base::write_all(spool->get(), kestrin::base::as_bytes("ab")));
  ::lseek(spool->get(), 0, SEEK_SET);
  // The first round reads and sends the 2 bytes there are, leaving 1; the second reads nothing and
  // gives the error.
  auto r = protocol::write_request(sink->get(), spool->get(), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "input shorter than input_len");
}

}  // namespace
}  // namespace capped_worker::output
