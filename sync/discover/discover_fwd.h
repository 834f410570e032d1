#pragma once
// Declares the browse report and the announcer for headers that only name
// them (the sync service's discovery starter), so that including those does
// not parse the responder's API. discover.h includes this file, so the two
// cannot drift apart.

#include <functional>
#include <variant>

namespace kestrin_sync::discover {

struct Found;
struct Lost;
// One report of the browse thread.
using Browse = std::variant<Found, Lost>;
// What the browse thread calls for every report.
using BrowseCallback = std::function<void(Browse)>;

class Announcer;

}  // namespace kestrin_sync::discover
