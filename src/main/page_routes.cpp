// placeholder until implemented
#include "main/routes.hpp"

namespace tavrinel {

void add_page_routes(Router&) {}

}  // namespace tavrinel
