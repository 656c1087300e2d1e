#pragma once
// Serves the web console's embedded files for every request no route matched.
#include <string_view>

#include "http/request.hpp"

namespace http {

std::string_view contentType(std::string_view name);
void serveSPA(Request& req, Response& res);

}  // namespace http
