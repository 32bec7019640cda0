#pragma once
/// The demonstration application: start-up of the whole process and the page routes.

#include "app/settings.hpp"
#include "http/server.hpp"

#include <string>

namespace nubo::app {

namespace asio = boost::asio;

/// Starts the HTTP server on `settings.listen` and the application around it, then serves
/// until the process ends. Returns only if the main task's work ends.
void InitServer(const Settings& settings);

/// The route "/": prints "url: " + the request URL, then serves "test_nubo.html" for exactly
/// "/", "nubo.js" for exactly "/nubo.js", and 404 for anything else. Files come from the
/// working directory.
asio::awaitable<void> PageHandler(http::ResponseWriter& w, const http::Request& req);

/// `PageHandler` serving its files from `webRoot` (the working directory when empty).
http::Handler PageHandlerIn(std::string webRoot);

}  // namespace nubo::app
