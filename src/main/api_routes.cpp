// placeholder until implemented
#include "main/routes.hpp"

namespace tavrinel {

void add_api_routes(Router&) {}

}  // namespace tavrinel
