// content_types.hpp: the built-in table of content types by file-name
// extension.
#pragma once

#include <string_view>

namespace web {

// TypeByExtension gives the content type for the extension of a file name
// (the text from the last "." of its last element on, compared without
// regard to ASCII letter case), or "" when the table has none.
std::string_view TypeByExtension(std::string_view file_name);

// ContentTypeForFile is TypeByExtension, or "application/octet-stream" for a
// name the table does not know: the content is not sniffed.
std::string_view ContentTypeForFile(std::string_view file_name);

}  // namespace web
