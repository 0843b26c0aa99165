// The helper service: serves the engine's start and stop on 127.0.0.1:47890 until ended from outside.
#include "allowed_sha256.h"
#include "service/http/service.h"

#include <csignal>
#include <cstdlib>

int main() {
#ifndef _WIN32
    // A client that hangs up mid-reply must not end the helper.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    nuvora::Hub hub(nuvora::ALLOWED_SHA256);
    nuvora::ServiceSettings settings;
    settings.group = NUVORA_HELPER_GROUP;
    return nuvora::runService(hub, settings) ? EXIT_SUCCESS : EXIT_FAILURE;
}
