#pragma once
// The JSON field tables of the filter and of held records, for the files that
// read or write them.

#include "base/json_record.h"
#include "sync/search/search.h"

namespace kestrin_sync::search {

// Every key may be missing; the array form fills the fields by position and
// may stop early.
constexpr auto Filter::json_fields() {
  using kestrin::json::field;
  return kestrin::json::Fields{
      field("words", &Filter::words).defaulted(),
      field("types", &Filter::types).defaulted(),
      field("min_size", &Filter::min_size).defaulted(),
      field("max_size", &Filter::max_size).defaulted(),
      field("after", &Filter::after).defaulted(),
      field("before", &Filter::before).defaulted(),
      field("under", &Filter::under).defaulted(),
  };
}

}  // namespace kestrin_sync::search
