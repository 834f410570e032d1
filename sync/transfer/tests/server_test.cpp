#include "sync/transfer/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>

#include "sync/blocks/cache.h"
#include "sync/msg/wire.h"
#include "sync/transfer/tests/pair.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::ondemand {
namespace {

namespace fs = std::filesystem;
using kestrin::base::Bytes;
using service::Msg;
using transfer::testing::channel_pair;
using transfer::testing::hash_of;
using transfer::testing::Peer;
using transfer::testing::random_bytes;
using transfer::testing::write_file;

// A shared folder with a few files and the index that permits them.
struct Share {
  kestrin::testing::TempDir dir{"server"};
  fs::path root = dir / "share";
  fs::path state = dir / "state";
  std::map<std::string, std::string> index;  // path -> hash
  Permit permit = [this](std::string_view p, std::string_view h) {
    auto it = index.find(std::string(p));
    return it != index.end() && !it->second.empty() && it->second == h;
  };
  void add(const std::string& p, const Bytes& data) {
    write_file(root / p, data);
    index[p] = hash_of(data);
  }
};

// Sends requests and reads answers on the asking side while the server
// handles on the other; the server's results come back in order.
struct Session {
  Share& share;
  transfer::testing::Pair pair = channel_pair();
  BlockServer server;
  std::uint64_t sent = 0;

  // Hands one message to the server as its loop would.
  transfer::Result<std::optional<Msg>> handle(const Msg& m) {
    EXPECT_TRUE(service::send(pair.asker, m));
    auto got = service::recv(pair.server);
    EXPECT_TRUE(got);
    return server.handle(
        pair.server, share.root, share.state, share.permit, [this](std::uint64_t n) { sent += n; },
        *got);
  }
  Msg answer() { return *service::recv(pair.asker); }
  Bytes payload(std::uint64_t largest = 1 << 20) {
    return *transfer::recv_raw(pair.asker, largest);
  }
};

TEST(BlockServer, StateTableAndRefusals) {
  Share share;
  const Bytes data = random_bytes(400000, 1);
  share.add("big.bin", data);
  Session s{share, channel_pair(), {}, 0};

  // No current file: both kinds of index requests end the loop.
  auto r = s.handle(Msg::GetBlocks{{0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blocks before a manifest");
  r = s.handle(Msg::GetGroupBlocks{{0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "groups before a block list");

  // By manifest: blocks answer, groups do not.
  ASSERT_TRUE(s.handle(Msg::GetManifest{"big.bin", share.index["big.bin"]}));
  const blocks::Manifest m = s.answer().get_if<Msg::Manifest>()->m;
  ASSERT_TRUE(blocks::check(m, hash_of(data), data.size()));
  EXPECT_EQ(s.server.state(), BlockServer::State::ByManifest);
  r = s.handle(Msg::GetGroupBlocks{{0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such group");

  // By groups: both answer.
  ASSERT_TRUE(s.handle(Msg::GetGroups{"big.bin", share.index["big.bin"]}));
  const auto n = s.answer().get_if<Msg::Groups>()->n;
  auto table = blocks::decode_groups(s.payload(n * blocks::kGroupRow), data.size());
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), n);
  EXPECT_EQ(s.server.state(), BlockServer::State::ByGroups);
  ASSERT_TRUE(s.handle(Msg::GetGroupBlocks{{0}}));
  EXPECT_EQ(s.answer().get_if<Msg::Group>()->g, 0u);
  EXPECT_TRUE(blocks::decode_group_entries(s.payload(), (*table)[0]));
  ASSERT_TRUE(s.handle(Msg::GetBlocks{{1, 0}}));
  for (std::uint32_t i : {1u, 0u}) {
    const auto b = *s.answer().get_if<Msg::Block>();
    EXPECT_EQ(b.i, i);
    EXPECT_TRUE(blocks::decode(b.z, s.payload(), m.b[i]));
  }
  EXPECT_GT(s.sent, 0u);
  r = s.handle(Msg::GetBlocks{{static_cast<std::uint32_t>(m.b.size())}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such block");

  // Anything else is handed back unchanged.
  auto back = s.handle(Msg::Turn{});
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->holds<Msg::Turn>());
}

TEST(BlockServer, AnswersMissingForWhatItMayNotServe) {
  Share share;
  const Bytes data = random_bytes(1000, 2);
  share.add("ok", data);
  share.add("sub/f", data);
  write_file(share.dir / "outside" / "secret", data);
  fs::create_symlink(share.dir / "outside" / "secret", share.root / "link");
  share.index["link"] = hash_of(data);
  fs::create_directory_symlink(share.dir / "outside", share.root / "dirlink");
  share.index["dirlink/secret"] = hash_of(data);
  share.index["deleted"] = "";
  const std::pair<std::string, std::string> cases[] = {
      {"../outside/secret", hash_of(data)},
      {"unknown", hash_of(data)},
      {"ok", hash_of(Bytes{1})},
      {"deleted", ""},
      {"link", hash_of(data)},
      {"dirlink/secret", hash_of(data)},
  };
  Session s{share, channel_pair(), {}, 0};
  for (const auto& [p, h] : cases) {
    for (bool groups : {false, true}) {
      const Msg req = groups ? Msg(Msg::GetGroups{p, h}) : Msg(Msg::GetManifest{p, h});
      ASSERT_TRUE(s.handle(req)) << p;
      const Msg a = s.answer();
      ASSERT_TRUE(a.holds<Msg::Missing>()) << p << " " << a.name();
      EXPECT_EQ(a.get_if<Msg::Missing>()->p, p);
      EXPECT_EQ(s.server.state(), BlockServer::State::NoFile);
    }
  }
  // A good one after all that still answers.
  ASSERT_TRUE(s.handle(Msg::GetManifest{"sub/f", hash_of(data)}));
  EXPECT_TRUE(s.answer().holds<Msg::Manifest>());
}

TEST(BlockServer, AnswersAtMostSixtyFourAndMissingForAChangedBlock) {
  Share share;
  // 70 blocks: constant content cuts at the largest size.
  const Bytes data(70 * 262144, 'c');
  share.add("f", data);
  Session s{share, channel_pair(), {}, 0};
  ASSERT_TRUE(s.handle(Msg::GetManifest{"f", share.index["f"]}));
  const blocks::Manifest m = s.answer().get_if<Msg::Manifest>()->m;
  ASSERT_EQ(m.b.size(), 70u);
  std::vector<std::uint32_t> idx(70);
  for (std::uint32_t i = 0; i < 70; ++i) idx[i] = i;
  ASSERT_TRUE(s.handle(Msg::GetBlocks{idx}));
  for (std::uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(s.answer().get_if<Msg::Block>()->i, i);
    s.payload();
  }
  // Nothing more was sent: the next answer is to the next request.
  ASSERT_TRUE(s.handle(Msg::GetBlocks{}));
  ASSERT_TRUE(s.handle(Msg::GetBlocks{{65}}));
  EXPECT_EQ(s.answer().get_if<Msg::Block>()->i, 65u);
  s.payload();

  // The file changes under the server: missing, then no current file.
  // Block requests the asker sent before it saw the missing get one
  // missing each and leave the loop going; once another file is announced
  // (here refused) a block request is an error again.
  {
    auto fd = kestrin::base::open_fd(share.root / "f", O_WRONLY);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(kestrin::base::pwrite_all(fd->get(), Bytes{'d'}, m.b[3].o + 5));
  }
  ASSERT_TRUE(s.handle(Msg::GetBlocks{{2, 3, 4}}));
  EXPECT_EQ(s.answer().get_if<Msg::Block>()->i, 2u);
  s.payload();
  EXPECT_TRUE(s.answer().holds<Msg::Missing>());
  EXPECT_EQ(s.server.state(), BlockServer::State::NoFile);
  for (int k = 0; k < 2; ++k) {
    auto r = s.handle(Msg::GetBlocks{{4, 5}});
    ASSERT_TRUE(r && !*r);
    const Msg a = s.answer();
    ASSERT_TRUE(a.holds<Msg::Missing>()) << a.name();
    EXPECT_EQ(a.get_if<Msg::Missing>()->p, "f");
  }
  ASSERT_TRUE(s.handle(Msg::GetManifest{"f", hash_of(Bytes{1})}));
  EXPECT_TRUE(s.answer().holds<Msg::Missing>());
  auto r = s.handle(Msg::GetBlocks{{4}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blocks before a manifest");
}

TEST(ServeFetch, EndsAtByeOrTheLinkAndRefusesOtherRequests) {
  Share share;
  share.add("e", {});
  struct Case {
    const char* name;
    std::vector<Msg> send;
    bool close;
    const char* text;
  };
  const Case cases[] = {
      {"bye", {Msg::Bye{}}, false, nullptr},
      {"closed after the answer", {Msg::GetGroups{"e", hash_of({})}}, true, nullptr},
      {"get", {Msg::Get{"e", false}}, false, "unexpected request"},
  };
  for (const auto& c : cases) {
    auto pair = channel_pair();
    transfer::Result<void> result;
    Peer peer(
        [&] { result = serve_fetch(pair.server, share.root, share.state, share.permit, {}); });
    for (const auto& m : c.send) ASSERT_TRUE(service::send(pair.asker, m));
    if (c.close) {
      // An empty file: groups {n: 0} and the end frame alone.
      EXPECT_EQ(service::recv(pair.asker)->get_if<Msg::Groups>()->n, 0u);
      EXPECT_TRUE(transfer::recv_raw(pair.asker, 0)->empty());
      pair.asker.stream().close();
    }
    peer.join();
    if (c.text == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.text);
    }
  }
}

// Blocks that do not compress stop being tried, but a stretch that does is
// still found and sent compressed; every block decodes to its own bytes.
TEST(BlockServer, StopsTryingToCompressRandomBlocksButFindsTextAgain) {
  Share share;
  Bytes data = random_bytes(4 << 20, 11);
  data.resize(data.size() + (8 << 20), 'c');
  share.add("f", data);
  Session s{share, channel_pair(), {}, 0};
  ASSERT_TRUE(s.handle(Msg::GetManifest{"f", share.index["f"]}));
  const blocks::Manifest m = s.answer().get_if<Msg::Manifest>()->m;
  std::size_t z_random = 0, z_constant = 0, constant = 0;
  for (std::uint32_t at = 0; at < m.b.size(); at += 32) {
    std::vector<std::uint32_t> idx;
    for (std::uint32_t i = at; i < m.b.size() && i < at + 32; ++i) idx.push_back(i);
    // The answers (some 2 MiB of random blocks) are read while the server
    // writes them: they need not fit the link's buffers.
    ASSERT_TRUE(service::send(s.pair.asker, Msg::GetBlocks{idx}));
    transfer::Result<std::optional<Msg>> handled;
    Peer server([&] {
      auto got = service::recv(s.pair.server);
      ASSERT_TRUE(got);
      handled = s.server.handle(s.pair.server, share.root, share.state, share.permit, {}, *got);
    });
    for (std::uint32_t i : idx) {
      const Msg a = s.answer();
      const auto* b = a.get_if<Msg::Block>();
      ASSERT_NE(b, nullptr);
      const Bytes body = s.payload();
      ASSERT_TRUE(blocks::decode(b->z, body, m.b[i])) << i;
      if (m.b[i].o + m.b[i].n <= (4u << 20)) {
        z_random += b->z ? 1 : 0;
      } else if (m.b[i].o >= (4u << 20)) {
        ++constant;
        z_constant += b->z ? 1 : 0;
      }
    }
    server.join();
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_FALSE(*handled);
  }
  EXPECT_EQ(z_random, 0u);
  ASSERT_GE(constant, 30u);
  EXPECT_GE(z_constant, constant - 16);
}

}  // namespace
}  // namespace kestrin_sync::ondemand
