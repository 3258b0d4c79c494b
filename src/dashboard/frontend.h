#pragma once
// The web front end: the dashboard's pages, scripts, styles, fonts and images, served from the
// tree built into the program or, when a work folder is configured, from that folder on disk
// with the same relative paths (so pages can change without a rebuild).
//
// "/" redirects to the index page with a time stamp that defeats browser caches; pages other
// than the log-in page redirect to it when the request carries no cookie "t" (the token itself
// is checked by the API calls the page makes); a path that names no file answers 404
// "not found".
//
// Caching: a file answers with Last-Modified (the build time; a work folder's file its
// modification time) and, built in, a strong ETag (the content hash made at build time, marked
// by the content coding); If-None-Match, or else If-Modified-Since, that finds the copy current
// gets 304. A URL that carries the file's hash as "?v=" (how the built-in pages and style
// sheets refer to the other files) is cached for a year as immutable; any other, the pages
// among them, with "no-cache" (revalidated on each use). A built-in file is sent as its
// smallest copy that Accept-Encoding takes (brotli, gzip, or as it is), with
// Content-Encoding, and Vary: Accept-Encoding when it has copies.

#include <string>
#include <string_view>

#include "endpoint/router.h"
#include "http/http.h"

namespace orvo::dashboard {

// The front-end handler over `workDir` ("" for the built-in tree).
http::HttpHandler FrontendHandler(std::string workDir);

// Whether a request with headers `h` takes the content coding `coding` ("gzip", "br", or
// "identity" for none) by its Accept-Encoding.
bool AcceptsCoding(const http::Headers& h, std::string_view coding);

// Binds "/" (and so every path no endpoint claims) to the front-end handler.
void RegisterFrontend(const std::string& workDir, endpoint::Router& router);

}  // namespace orvo::dashboard
