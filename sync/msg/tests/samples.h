#pragma once
// Sample messages shared by the message tests.

#include <string>
#include <vector>

#include "sync/msg/msg.h"

namespace kestrin_sync::service::testing {

// One message of every variant, each with its exact compact text.
struct Written {
  Msg msg;
  std::string json;
};
std::vector<Written> every_variant();

}  // namespace kestrin_sync::service::testing
