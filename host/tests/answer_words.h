#pragma once
// What the host tests read of an answer (its word and message) and every
// request kind to ask. A header of its own so that a test of the sync
// requests alone need not include the whole host fixture; the bodies are in
// host_fixture.cpp and host_kinds.cpp.

#include <string>
#include <vector>

#include "host/sync_hooks.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/response.h"

namespace kestrin_host::host_fixture {

// Every host request kind, each with its members left empty but the paths
// of history, restore, unprotect and forget_folder, which are "/".
std::vector<protocol::HostRequest> every_kind();

// The error kind of an answer, or "ok " and the kind of its reply.
std::string word(const protocol::Response& r);
// The message of an error answer, empty for a reply.
std::string message(const protocol::Response& r);

}  // namespace kestrin_host::host_fixture
