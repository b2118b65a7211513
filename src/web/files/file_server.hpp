// file_server.hpp: the static file service over a compiled-in tree: index
// files, canonical-path redirects, directory listings, and files with their
// conditional and range responses (conditional.hpp, ranges.hpp).
#pragma once

#include "web/files/embedded_fs.hpp"
#include "web/server/handler.hpp"

namespace web {

// FileServer answers every request from the tree root, whatever its method,
// by the decoded path (Request::path):
//   - a path ending in "/index.html" is sent to "./" (301), before any lookup;
//   - a name missing from the tree, or below a file, gets the 404 miss;
//   - a directory asked for without its trailing "/" is sent to "NAME/", a
//     file asked for with one to "../NAME" (301; the query is kept and the
//     Location is relative, so the response holds behind any prefix);
//   - a directory serves its file "index.html", or else a listing of its
//     entries;
//   - a file gets 200 with its bytes, Content-Type by extension,
//     Accept-Ranges and Content-Length, and no validator or caching header;
//     or 206, 304, 412 or 416 as its Range and If-* headers ask.
// HEAD gets the same status and header as GET and no body.
Handler FileServer(EmbeddedFS root);

}  // namespace web
