// stepchart SONG THRESHOLD: writes my.sm, a step chart of the song.
#include "app/run.h"
#include "platform/platform.h"

#include <exception>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build's leak check, which ends the program with status 1 on
// a leak. Debian's libavformat loads p11-kit (through GnuTLS), whose
// constructor makes a locale whose name glibc's newlocale never frees in
// some locales (the stack seen is only argz's realloc): not ours. The
// pattern matches anywhere in a frame's name: the frame reads __argz_add_sep
// on some machines and argz_add_sep on a fresh Debian 12.
extern "C" const char *__lsan_default_suppressions() { return "leak:argz_add_sep\n"; }
// Standard error carries only the program's own messages.
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char *argv[]) {
    stepchart::platform::guardStandardDescriptors();
    stepchart::platform::deferBrokenPipe();
    stepchart::platform::setBinaryOutput();
    // Whatever escapes the run is reported, and its unwinding removes the
    // partial chart: the old my.sm stays as it was.
    try {
        const std::vector<std::string> args = stepchart::platform::commandLine(argc, argv);
        std::vector<const char *> pointers;
        for (const std::string &arg : args)
            pointers.push_back(arg.c_str());
        pointers.push_back(nullptr);
        return stepchart::runChart(static_cast<int>(args.size()), pointers.data());
    } catch (const std::bad_alloc &) {
        stepchart::platform::printError("stepchart: out of memory\n");
    } catch (const std::exception &error) {
        stepchart::platform::printError("stepchart: internal error: ");
        stepchart::platform::printError(error.what());
        stepchart::platform::printError("\n");
    } catch (...) {
        stepchart::platform::printError("stepchart: internal error\n");
    }
    return stepchart::exitFailure;
}
