/*
 * Gives a buffered JSON value the name that error messages quote, including the value itself for
 * scalars but only the general kind for arrays and objects.
 */
#include "core/json/content.h"

#include "core/json/json_error.h"

namespace nolt_store::json {

std::string Content::describe() const {
  switch (kind()) {
    case Kind::kNull: return found_null();
    case Kind::kBool: return found_bool(as_bool());
    case Kind::kUnsigned: return found_unsigned(as_unsigned());
    case Kind::kNegative: return found_signed(as_negative());
    case Kind::kFloat: return found_float(as_float());
    case Kind::kString: return found_string(as_string());
    case Kind::kArray: return found_sequence();
    case Kind::kObject: return found_map();
  }
  // Reached only when no listed kind matches.
  return found_null();
}

}  // namespace nolt_store::json
