#pragma once
/// The demonstration application: start-up of the whole process and the page routes.

#include "http/server.hpp"

#include <string>

namespace nubo::app {

namespace asio = boost::asio;

/// Starts the HTTP server on "localhost:" + `port` and the application around it, then serves
/// until the process ends. Returns only if the main task's work ends.
void InitServer(const std::string& port);

/// The route "/": prints "url: " + the request URL, then serves "test_nubo.html" for exactly
/// "/", "nubo.js" for exactly "/nubo.js", and 404 for anything else.
asio::awaitable<void> PageHandler(http::ResponseWriter& w, const http::Request& req);

}  // namespace nubo::app
