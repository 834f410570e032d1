#pragma once
// The JSON messages between the watcher, its worker process and the local
// programs that talk to the watcher: worker requests, host requests, the
// answer envelope, reply kinds, the browsing records and the status records
// they carry.

#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/reply_records.h"
#include "worker/protocol/request.h"
#include "worker/protocol/response.h"
#include "worker/protocol/status.h"
