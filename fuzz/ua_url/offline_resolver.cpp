// Keeps the URL fuzz target off the network: the system's host-name lookup
// is replaced in the fuzz binaries by one that answers numeric addresses and
// "localhost" only, so arbitrary host texts never reach a name server.
#include <dlfcn.h>
#include <netdb.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (system == nullptr)
    {
        return EAI_FAIL;
    }
    addrinfo numeric{};
    if (hints != nullptr)
    {
        numeric = *hints;
    }
    if (node != nullptr && std::strcmp(node, "localhost") == 0)
    {
        node = "127.0.0.1";
    }
    numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    return system(node, service, &numeric, res);
}
