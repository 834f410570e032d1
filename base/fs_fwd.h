#pragma once
// Declares std::filesystem::path for headers that only name it (parameters
// by reference, return types), so that including them does not parse the
// whole of <filesystem>. A file that builds, copies or inspects paths
// includes <filesystem> itself. The standard library we build with declares
// these names in a small header of its own; with any other, this is the
// full header.

#if __has_include(<bits/fs_fwd.h>)
#include <bits/fs_fwd.h>
#else
#include <filesystem>
#endif
