// The local account service as a program: serves until SIGTERM or SIGINT.
#include "build_settings.h"
#include "core/sandbox.h"
#include "core/state_dir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

// Printed unchanged by --help. It repeats option names, lengths and defaults that are set in the
// code, so a change there needs one here too.
const char* const usage = R"(Usage: nuvora_sandbox [options]

A local stand-in for the account service. It serves the client's account API over TLS on 127.0.0.1
(four hosts standing for the four API base URLs), a control interface for tests, and the upstream
SOCKS5 and HTTP proxies behind the nodes. Every run makes its own certificate authority.

When ready it writes, into a folder only this user can enter:
  sandbox.json   ports, API base URLs, control address and token, the salt, the response key, the
                 fallback device id, the terms host, proxy endpoints and the seeded accounts
  ca.pem         the run's CA certificate (name it in the client's extra-CA setting)
and removes both when it stops.

Options:
  --state-dir DIR           folder of those files (default: $XDG_RUNTIME_DIR/nuvora-sandbox)
  --api-ports P1,P2,P3,P4   ports of the four API hosts, 0 for any free port
                            (default: the build's NUVORA_SANDBOX_API_PORTS)
  --control-port PORT       port of the control interface (default: any free port)
  --socks-port PORT         port of the upstream SOCKS5 proxy (default: any free port)
  --http-port PORT          port of the upstream HTTP proxy (default: any free port)
  --salt TEXT               request-signing salt, 11 characters (default: the build's value)
  --response-key TEXT       key text of encrypted answers, 16 characters (default: the build's value)
  --fallback-device-id ID   the client's fallback device id, reported in sandbox.json
  --proxy-allow-remote      let the upstream proxies relay to addresses other than loopback
  --print-info              also print sandbox.json's content on one line to standard output
  -h, --help                show this text

Seeded accounts: member@nuvora.test / member-pass (member), +86 13800000000 / phone-pass.
Codes sent by e-mail or SMS are not sent anywhere: read them at GET /control/codes.
Stops on SIGTERM or SIGINT.
)";

// Accepts 0, which stands for any free port. The limit of five digits keeps stol from overflowing,
// and 65536 to 99999 fail the range check. The port is left alone on failure.
bool parsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::stol(text);
    if (value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// Needs exactly four ports with no spaces. On failure the ports before the bad one have already
// been overwritten, so the caller must give up or set all four again.
bool parsePorts(const std::string& text, std::array<uint16_t, 4>& ports) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const auto comma = text.find(',', at);
        // The first three ports must be followed by a comma and the fourth must not. "1,2,3" fails
        // at the third port, where no comma is left, and "1,2,3,4,5" fails at the fourth, where
        // one still is.
        if ((i < 3) == (comma == std::string::npos)) {
            return false;
        }
        if (!parsePort(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                       ports[static_cast<std::size_t>(i)])) {
            return false;
        }
        at = comma + 1;
    }
    return true;
}

// Returns the exit status, so that main can report and leave in one statement. Errors go to
// standard error, which keeps standard output free for --print-info.
int fail(const std::string& message) {
    std::cerr << "nuvora_sandbox: " << message << "\n";
    return 2;
}

} // namespace

// Sets the build's defaults, lets the arguments replace them, prepares the signals and only then
// creates the sandbox. The main thread then sleeps until a stop signal arrives. Exit status is 0
// after a normal stop or --help and 2 on an error.
int main(int argc, char** argv) {
    nuvora::sandbox::SandboxOptions options;
    options.salt = NUVORA_SANDBOX_DEFAULT_SALT;
    options.responseKey = NUVORA_SANDBOX_DEFAULT_RESPONSE_KEY;
    options.fallbackDeviceId = NUVORA_SANDBOX_DEFAULT_FALLBACK_DEVICE_ID;
    if (!parsePorts(NUVORA_SANDBOX_DEFAULT_API_PORTS, options.apiPorts)) {
        // A list that fails halfway may have set some ports, so all four go back to any free port.
        options.apiPorts = {0, 0, 0, 0};
    }
    options.stateDir = nuvora::sandbox::defaultStateDir();
    bool printInfo = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves the loop past it. False when the
        // option is the last argument, in which case the target keeps its old value.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        } else if (arg == "--state-dir") {
            if (!value(options.stateDir) || options.stateDir.empty()) {
                return fail("--state-dir needs a folder");
            }
        } else if (arg == "--api-ports") {
            if (!value(text) || !parsePorts(text, options.apiPorts)) {
                return fail("--api-ports needs four ports separated by commas");
            }
        } else if (arg == "--control-port" || arg == "--socks-port" || arg == "--http-port") {
            // A reference to the chosen field, so that one parse and one message serve the three
            // options.
            uint16_t& port = arg == "--control-port" ? options.controlPort
                             : arg == "--socks-port" ? options.socksPort
                                                     : options.httpPort;
            if (!value(text) || !parsePort(text, port)) {
                return fail(arg + " needs a port");
            }
        } else if (arg == "--salt") {
            // The size is in bytes, so a character outside ASCII counts as more than one in UTF-8.
            // The same goes for the response key.
            if (!value(options.salt) || options.salt.size() != 11) {
                return fail("--salt needs 11 characters");
            }
        } else if (arg == "--response-key") {
            if (!value(options.responseKey) || options.responseKey.size() != 16) {
                return fail("--response-key needs 16 characters");
            }
        } else if (arg == "--fallback-device-id") {
            // Only the length is checked, not the UUID's form.
            if (!value(options.fallbackDeviceId) || options.fallbackDeviceId.size() != 36) {
                return fail("--fallback-device-id needs a 36-character UUID");
            }
        } else if (arg == "--proxy-allow-remote") {
            options.proxyAllowRemote = true;
        } else if (arg == "--print-info") {
            printInfo = true;
        } else {
            return fail("unknown option " + arg + " (see --help)");
        }
    }

    // A client that hangs up mid-answer must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // A shell starts background jobs with SIGINT ignored, which would discard it before sigwait sees it.
    std::signal(SIGINT, SIG_DFL);
    // An ignored signal stays ignored across exec, so SIGTERM is reset for the same reason as
    // SIGINT.
    std::signal(SIGTERM, SIG_DFL);
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A new thread inherits the mask of the thread that creates it. If this came after start, a
    // stop signal could reach a thread that has it unblocked and end the process without the
    // orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Exceptions from building, starting or stopping the sandbox become a message and exit status
    // 2 instead of a call to terminate.
    try {
        nuvora::sandbox::Sandbox sandbox(options);
        std::string error;
        if (!sandbox.start(error)) {
            return fail(error);
        }
        const auto info = sandbox.info();
        std::cerr << "nuvora_sandbox: serving " << info["apiBaseUrls"].dump() << ", control on "
                  << info["controlUrl"].get<std::string>() << ", state in " << sandbox.stateFile() << "\n";
        if (printInfo) {
            // Comes only after a successful start, so the ports in it are in use. endl flushes the
            // line; otherwise a reader on a pipe could wait for it as long as the process sleeps
            // in sigwait.
            std::cout << info.dump() << std::endl;
        }
        int received = 0;
        // Takes the pending signal without running a handler, so the stop below is ordinary code
        // that may lock and join threads. A signal that came during start is still pending and is
        // taken here at once.
        sigwait(&stopSignals, &received);
        std::cerr << "nuvora_sandbox: stopping (signal " << received << ")\n";
        sandbox.stop();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
