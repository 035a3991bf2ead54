// stepchart SONG THRESHOLD: writes my.sm, a step chart of the song.
#include "app/run.h"
#include "platform/platform.h"

#include <string>
#include <vector>

int main(int argc, char *argv[]) {
    stepchart::platform::guardStandardDescriptors();
    stepchart::platform::deferBrokenPipe();
    stepchart::platform::setBinaryOutput();
    const std::vector<std::string> args = stepchart::platform::commandLine(argc, argv);
    std::vector<const char *> pointers;
    for (const std::string &arg : args)
        pointers.push_back(arg.c_str());
    pointers.push_back(nullptr);
    return stepchart::runChart(static_cast<int>(args.size()), pointers.data());
}
