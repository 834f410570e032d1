#pragma once
// The server console's page, its script and its style sheet.

#include <string_view>

namespace kestrin_view::setup {

extern const std::string_view kPage;    // "/" and "/index.html"
extern const std::string_view kScript;  // "/setup.js"
extern const std::string_view kStyle;   // "/setup.css"

}  // namespace kestrin_view::setup
