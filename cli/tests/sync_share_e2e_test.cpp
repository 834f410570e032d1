// Two real vault hosts on their private link, driven only through their
// control sockets as a user's tools would: one shares a folder by
// invitation code, the other joins it, the owner makes the member read-only
// and the member finally leaves.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "base/file.h"
#include "cli/tests/two_devices.h"
#include "testing/wait.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;
using namespace std::chrono_literals;

using Answer = std::variant<json::Value, std::string>;

std::string why(const Answer& a) {
  return std::holds_alternative<std::string>(a) ? std::get<std::string>(a) : std::string("ok");
}

std::string quoted(const std::string& s) {
  std::string out;
  json::write(out, json::Value(s));
  return out;
}

void put(const fs::path& p, const std::string& text, int age) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

std::string read(const fs::path& p) {
  auto b = kestrin::base::read_file(p);
  return b ? std::string(kestrin::base::as_text(*b)) : std::string("<none>");
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return kestrin::testing::wait_until(done, limit, 200ms);
}

class SyncShareByCode : public TwoDeviceTest {
 protected:
  json::Value status(const Device& d) {
    Answer a = devices->ask(d, R"({"op":"sync_status"})");
    return std::holds_alternative<json::Value>(a) ? std::get<json::Value>(a) : json::Value();
  }
  // A text at a path of keys in a device's status, empty when absent.
  std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (auto k : keys) {
      at = at->find(k);
      if (at == nullptr) return "";
    }
    return at->as_string() != nullptr ? *at->as_string() : "";
  }

  // One folder shared by code, joined, made read-only and left.
  void share_join_read_only_leave() {
    Device& a = devices->a();
    Device& b = devices->b();
    const fs::path shared = a.dir / "home" / "Shared";
    const fs::path joined = b.dir / "home" / "Joined";
    put(shared / "notes.txt", "the owner's notes", 100);
    put(shared / "sub" / "plan.txt", "the plan", 100);

    // The owner shares the folder; only this answer carries the code.
    Answer made =
        devices->ask(a, R"({"op":"sync_share","folder":)" + quoted(shared.string()) + "}");
    ASSERT_TRUE(std::holds_alternative<json::Value>(made)) << why(made);
    const json::Value& invite = std::get<json::Value>(made).find("invites")->as_array()->at(0);
    const std::string code = *invite.find("code")->as_string();
    const std::string share = *invite.find("share")->as_string();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(text_at(status(a).find("invites")->as_array()->at(0), {"code"}), "");
    EXPECT_EQ(a.out().find(code), std::string::npos);

    // The other device joins with the code; the owner's user says yes.
    Answer started = devices->ask(b, R"({"op":"sync_join","code":)" + quoted(code) +
                                         R"(,"folder":)" + quoted(joined.string()) + "}");
    ASSERT_TRUE(std::holds_alternative<json::Value>(started)) << why(started);
    std::string pending;
    ASSERT_TRUE(wait_for([&] {
      const json::Value st = status(a);
      const json::Value* p = st.find("pending");
      if (p == nullptr || p->as_array() == nullptr || p->as_array()->empty()) return false;
      pending = *p->as_array()->at(0).find("id")->as_string();
      return true;
    }));
    Answer decided =
        devices->ask(a, R"({"op":"sync_decide","id":")" + pending + R"(","allow":true})");
    ASSERT_TRUE(std::holds_alternative<json::Value>(decided)) << why(decided);
    ASSERT_TRUE(wait_for([&] {
      return text_at(status(b), {"join", "state"}) == "joined";
    })) << text_at(status(b), {"join", "error"});

    // The files arrive.
    ASSERT_TRUE(wait_for([&] {
      return read(joined / "notes.txt") == "the owner's notes" &&
             read(joined / "sub" / "plan.txt") == "the plan";
    }));

    // The owner takes write access away: the member's edit becomes a
    // conflict copy and the owner's version comes back.
    const std::string member_id = text_at(status(b), {"device_id"});
    Answer reduced =
        devices->ask(a, R"({"op":"sync_access","share":")" + share + R"(","device":")" + member_id +
                            R"(","role":"read","expires":null})");
    ASSERT_TRUE(std::holds_alternative<json::Value>(reduced)) << why(reduced);
    ASSERT_TRUE(wait_for([&] {
      const json::Value st = status(b);
      const json::Value* shares = st.find("shares");
      return shares != nullptr && shares->as_array() != nullptr && !shares->as_array()->empty() &&
             text_at(shares->as_array()->at(0), {"my_role"}) == "read";
    }));
    put(joined / "notes.txt", "the member's edit", 30);
    auto copy = [&]() -> std::string {
      for (const auto& e : fs::directory_iterator(joined)) {
        const std::string n = e.path().filename().string();
        if (n.find("read-only") != std::string::npos) return n;
      }
      return "";
    };
    ASSERT_TRUE(wait_for([&] {
      return !copy().empty() && read(joined / "notes.txt") == "the owner's notes";
    })) << read(joined / "notes.txt");
    EXPECT_EQ(read(joined / copy()), "the member's edit");
    EXPECT_EQ(read(shared / "notes.txt"), "the owner's notes");

    // The member leaves: its share goes at once, the owner learns it soon.
    Answer left = devices->ask(b, R"({"op":"sync_remove","share":")" + share + R"("})");
    ASSERT_TRUE(std::holds_alternative<json::Value>(left)) << why(left);
    EXPECT_TRUE(std::get<json::Value>(left).find("shares")->as_array()->empty());
    ASSERT_TRUE(wait_for([&] {
      const json::Value st = status(a);
      const json::Value* shares = st.find("shares");
      return shares != nullptr && shares->as_array() != nullptr && !shares->as_array()->empty() &&
             shares->as_array()->at(0).find("peers")->as_array()->empty();
    }));
    // Its copy of the folder stays.
    EXPECT_EQ(read(joined / "sub" / "plan.txt"), "the plan");
  }
};

TEST_F(SyncShareByCode, ShareJoinMakeReadOnlyAndLeave) { share_join_read_only_leave(); }

// The same between two computers the users paired first (both confirmed the
// code), each with mDNS of its own: joining by code then finds the owner
// already trusted under the same key.
class PairedShareByCode : public SyncShareByCode {
 protected:
  PairedShareByCode() { lan_discovery = true; }
};

TEST_F(PairedShareByCode, PairShareJoinMakeReadOnlyAndLeave) {
  ASSERT_TRUE(pair_devices());
  share_join_read_only_leave();
}

}  // namespace
}  // namespace kestrin_cli::testing
