// The field tables of one half of the host request variants.

#include "worker/protocol/host_request_fields.h"
#include "worker/protocol/host_request_tables.h"

namespace kestrin::json::detail {

KESTRIN_HOST_REQUEST_TABLES(KESTRIN_NO_TABLE, KESTRIN_TABLE_HERE)

}  // namespace kestrin::json::detail
