/*
 * Tests scope membership by exact, case-sensitive comparison; an empty list holds none.
 */
#include "api/types.h"

#include <algorithm>

namespace orvanta::api {

bool Identity::HasScope(std::string_view scope) const {
    return std::find(Scopes.begin(), Scopes.end(), scope) != Scopes.end();
}

}  // namespace orvanta::api
