// socket_send.hpp: sending on a plain blocking socket: every byte, or every
// byte together with the end of sending, as a peer does that writes its
// last request or response and half-closes at once.
#pragma once

#include <string_view>

namespace testing_support {

// SendAll sends every byte on the connected socket fd; false when the peer
// is gone.
bool SendAll(int fd, std::string_view bytes);

// SendWithEnd sends bytes and then the FIN on the connected socket fd, both in
// one TCP segment (the socket is corked until the shutdown), so that the
// receiver's reactor sees the data and the close in one event. False when a
// call failed.
bool SendWithEnd(int fd, std::string_view bytes);

}  // namespace testing_support
