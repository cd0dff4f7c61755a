// Process entry: command line, the wx base library, the one core object.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>
#include <wx/app.h>

#include "core/dvrcore.h"
#include "core/secure_environment.h"

namespace {

// Pre-initialisation functions of the executable run before the
// initialisers of every shared library, tcmalloc's and wxWidgets' included,
// which read their environment variables there. A core with privileges its
// starter may lack (see core/secure_environment.h) reads none.
void SecureEnvironmentFirst(int, char**, char** environment) { ClearEnvironmentWhenSecure(environment); }
__attribute__((section(".preinit_array"), used)) void (*const kSecureEnvironmentFirst)(int, char**, char**) =
    SecureEnvironmentFirst;

// Options are arguments beginning with '-'; only the second character is
// looked at, and 'h' asks for help. The first other argument is the ipc
// descriptor, converted without an error check (text gives 0).
int ParseDescriptor(int argc, char** argv, bool& help)
{
    help = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            if (argv[i][1] == 'h') {
                help = true;
                return -1;
            }
            continue;
        }
        // A number that is no descriptor (negative, or too large for one)
        // must not become -1 and silently start a run without the parent.
        long value = std::strtol(argv[i], nullptr, 10);
        return value < 0 || value > INT_MAX ? INT_MAX : static_cast<int>(value);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool help = false;
    int descriptor = ParseDescriptor(argc, argv, help);
    if (help) {
        std::fprintf(stderr, "core version %s\n", BuiltInVersion());
        std::fprintf(stderr, "Usage: %s <pipe>\n", argv[0]);
        return 0;
    }

    wxInitialize();

    boost::system::error_code error;
    boost::filesystem::path exe = boost::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        std::fputs("failed to find canonical path\n", stderr);
        return 1;
    }

    dvrcore core(exe.string());
#ifdef DVR_QUICK_WATCHDOG
    // The tests' build of the core: stalls are reported after 1 s, not 10 s.
    core.watchdogTimes = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
#endif
    if (!core.Initialize(descriptor)) {
        std::fputs("failed to initialize core\n", stderr);
        return core.parentUnknown ? 1 : 2;
    }
    core.Start();
    wxUninitialize();
    return 0;
}
