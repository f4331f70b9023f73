#pragma once

// The two texts compiled into the library at build time: the catalog
// document (data/catalog.json) and the Public Suffix List
// (data/public_suffix_list.dat). Constant, readable from any thread.

#include <string_view>

namespace nolt_catalog::embedded {

std::string_view catalog_document();
std::string_view suffix_list();

}  // namespace nolt_catalog::embedded
