#pragma once
// A fresh folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace kestrin_ipc::testing {

using TempDir = kestrin::testing::TempDir;

}  // namespace kestrin_ipc::testing
