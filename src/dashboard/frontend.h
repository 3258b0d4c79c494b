#pragma once
// The web front end: the dashboard's pages, scripts, styles, fonts and images, served from the
// tree built into the program or, when a work folder is configured, from that folder on disk
// with the same relative paths (so pages can change without a rebuild).
//
// "/" redirects to the index page with a time stamp that defeats browser caches; pages other
// than the log-in page redirect to it when the request carries no cookie "t" (the token itself
// is checked by the API calls the page makes); a path that names no file answers 404
// "not found".

#include <string>

#include "endpoint/router.h"
#include "http/http.h"

namespace orvo::dashboard {

// The front-end handler over `workDir` ("" for the built-in tree).
http::HttpHandler FrontendHandler(std::string workDir);

// Binds "/" (and so every path no endpoint claims) to the front-end handler.
void RegisterFrontend(const std::string& workDir, endpoint::Router& router);

}  // namespace orvo::dashboard
