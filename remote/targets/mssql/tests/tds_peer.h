#pragma once
// A scripted MS SQL Server for the tests: it answers PRELOGIN, runs the TLS
// handshake inside PRELOGIN packets (with its own framing code, not the
// client's), signs LOGIN7 in, and serves the store's statements from a table
// in memory, byte for byte in the TDS forms the client must speak. The
// script bends its answers to provoke each failure.
//
// Each connection on a thread of its own, on 127.0.0.1 and a port of its own; every socket
// read is bounded in time, and the thread is joined when the peer is dropped.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/targets/tests/self_signed.h"

namespace kestrin_remote::mssql::testing {

using Bytes = std::vector<std::uint8_t>;

struct Script {
  std::uint8_t encryption = 3;  // the ENCRYPTION byte of the PRELOGIN answer
  bool answer_without_encryption = false;
  bool answer_in_two_packets = false;
  bool answer_oversized = false;        // packets adding up to more than 65,535 bytes
  std::uint8_t tls_packet_type = 0x12;  // the type of the server's TLS packets
  bool tls_tiny_packet = false;         // an 8-byte packet instead of the first flight
  std::string user = "kestrin";
  std::string password = "pw";
  std::string database = "kestrin";
  std::uint32_t login_error = 0;  // an ERROR number instead of LOGINACK
  std::string table = "[dbo].[kestrin_backup]";
  bool table_missing = false;                // error 208 for every statement
  int fail_insert = 0;                       // the n-th INSERT from now fails (error 2627)
  int close_at_statement = 0;                // the n-th statement from now closes the connection
  int stall_at_statement = 0;                // the n-th statement from now is answered 2 s late
  std::optional<std::string> null_value_of;  // a row whose v is sent as NULL
};

class TdsPeer {
 public:
  explicit TdsPeer(Script script);
  ~TdsPeer();

  std::uint16_t port() const { return port_; }
  const targets::testing::SelfSigned& cert() const { return cert_; }

  // What the peer saw and holds; read and changed under `mutex`.
  std::mutex mutex;
  Script script;
  std::map<std::string, Bytes> table;
  std::vector<std::array<std::uint8_t, 8>> prelogin_headers;
  std::vector<Bytes> prelogin_payloads;
  std::vector<std::string> statements;
  int connections = 0;
  int logins = 0;
  bool tls_used = false;
  bool bad_transaction_descriptor = false;

 private:
  void serve();
  void session(int fd);

  targets::testing::SelfSigned cert_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

}  // namespace kestrin_remote::mssql::testing
