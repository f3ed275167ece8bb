// The one way a JSON handler reports a failure: 400 with {"error": message},
// the message being the failure's outermost line only (never its causes).
#pragma once

#include "common/error.hpp"
#include "common/http.hpp"

namespace tavrinel {

HttpResponse error_response(const Error& error);

// 200 with the value, or the error answer.
HttpResponse json_or_error(const Result<Json>& result);

}  // namespace tavrinel
