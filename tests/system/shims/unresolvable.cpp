// unresolvable.cpp: an LD_PRELOAD shim under which one host name does not
// resolve: getaddrinfo fails with EAI_NONAME for the name in
// QUORREL_UNRESOLVABLE (default "localhost") before any lookup is made, so a
// test can show a failed lookup without a query leaving the machine. Every
// other name goes to the real getaddrinfo.
#include <dlfcn.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  const char* name = std::getenv("QUORREL_UNRESOLVABLE");
  if (name == nullptr || *name == '\0') name = "localhost";
  if (node != nullptr && std::strcmp(node, name) == 0) return EAI_NONAME;
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_SYSTEM;
  return real(node, service, hints, res);
}
