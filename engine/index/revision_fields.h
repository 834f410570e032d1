#pragma once
// The values of a revision by name, in the one order of the `revisions`
// columns after the id and of the journal record's keys.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/bytes.h"
#include "engine/index/index.h"

namespace kestrin::index {

// One value of a revision: its name (the column of `revisions`, the key of
// the journal's record) and where it lies.
template <class M>
struct RevisionField {
  std::string_view name;
  M RevisionInput::*member;
};

// Every value of a revision, in the one order of the columns after the id
// and of the journal record's keys.
inline constexpr std::tuple kRevisionFields{
    RevisionField<std::int64_t>{"node_id", &RevisionInput::node_id},
    RevisionField<std::int64_t>{"seq", &RevisionInput::seq},
    RevisionField<std::int64_t>{"captured_ns", &RevisionInput::captured_ns},
    RevisionField<std::int64_t>{"mtime_ns", &RevisionInput::mtime_ns},
    RevisionField<std::int64_t>{"size", &RevisionInput::size},
    RevisionField<base::Bytes>{"blake3", &RevisionInput::blake3},
    RevisionField<base::Bytes>{"object_id", &RevisionInput::object_id},
    RevisionField<std::optional<std::int64_t>>{"base_rev", &RevisionInput::base_rev},
    RevisionField<std::int64_t>{"chain_depth", &RevisionInput::chain_depth},
    RevisionField<std::int64_t>{"codec", &RevisionInput::codec},
    RevisionField<std::int64_t>{"level", &RevisionInput::level},
    RevisionField<std::int64_t>{"crypto", &RevisionInput::crypto},
    RevisionField<std::int64_t>{"stored_size", &RevisionInput::stored_size},
    RevisionField<std::int64_t>{"state", &RevisionInput::state},
    RevisionField<bool>{"pinned", &RevisionInput::pinned},
    RevisionField<std::optional<base::Bytes>>{"meta", &RevisionInput::meta},
};

}  // namespace kestrin::index
