#pragma once
// The JSON messages between the watcher, its worker process and the local
// programs that talk to the watcher: worker requests, the answer envelope,
// reply kinds and the records they carry.

#include "worker/protocol/reply_records.h"
#include "worker/protocol/request.h"
