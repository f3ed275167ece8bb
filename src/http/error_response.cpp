/*
 * Every failure becomes a 400 that carries its message, and every success becomes a 200 that
 * carries the value.
 */
#include "http/error_response.hpp"

namespace tavrinel {

HttpResponse error_response(const Error& error) {
    return json_response(http::status::bad_request, Json{{"error", error.message()}});
}

HttpResponse json_or_error(const Result<Json>& result) {
    if (!result.ok()) return error_response(result.error());
    return json_response(http::status::ok, *result);
}

}  // namespace tavrinel
