/*
 * Builds root names by plain prefixing, so an empty database name yields the bare prefix.
 */
#include "store/store.h"

namespace velmor::store {

std::string published_root_name(std::string_view database) { return "db:" + std::string(database); }

std::string meta_root_name(std::string_view database) { return "meta:" + std::string(database); }

}  // namespace velmor::store
