/*
 * Turns every error into a 400 JSON answer holding only its message.
 */
#include "main/error_response.hpp"

namespace tavrinel {

HttpResponse error_response(const Error& error) {
    return json_response(http::status::bad_request, Json{{"error", error.message()}});
}

}  // namespace tavrinel
