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
    // Serving never ends by itself; when it does anyway, the service manager must see a failure
    // (and restart the helper).
    nuvora::runService(hub, settings);
    return EXIT_FAILURE;
}
