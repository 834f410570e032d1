#pragma once
// The field tables of every protocol record, for the files that read and
// write records through the record codec themselves (tests, fuzz targets).

#include "worker/protocol.h"
#include "worker/protocol/host_request_fields.h"
#include "worker/protocol/reply_fields.h"
#include "worker/protocol/reply_records_fields.h"
#include "worker/protocol/request_fields.h"
#include "worker/protocol/response_fields.h"
#include "worker/protocol/status_fields.h"
