// stepchart SONG THRESHOLD: writes my.sm, a step chart of the song.
#include "app/run.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char *argv[]) {
#ifdef _WIN32
    // Line ends are written as CR LF by the program itself.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return stepchart::runChart(argc, argv);
}
