// asio.hpp: the short names every file of the HTTP layer uses for Asio, Beast's
// HTTP and error codes.
#pragma once

#include <boost/system/error_code.hpp>

namespace boost::asio {}
namespace boost::beast::http {}

namespace web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

}  // namespace web
