/* A stand-in, under Wine, for a virus scanner or an indexer that opens a
 * file the moment it is written. Built for Windows by the tests.
 *
 *   hold_chart.exe FOLDER MARKER
 *
 * Opens FOLDER\my.sm without sharing its deletion, then creates the file
 * MARKER to say so. Then it waits for the run's partial file
 * (FOLDER\my.sm.partial-*) to become free, which happens when the run has
 * written, flushed and closed it, just before its rename; it opens that
 * too, without sharing deletion, so that the rename meets both files held.
 * A tenth of a second later it lets go of both: a run that tries the rename
 * again (after 50 ms, then after another 100) gets through on its third
 * attempt. It prints what it did; status 1 when it could not do it. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        printf("usage: hold_chart FOLDER MARKER\n");
        return 2;
    }
    char chartName[MAX_PATH], pattern[MAX_PATH], partialName[MAX_PATH];
    snprintf(chartName, sizeof chartName, "%s\\my.sm", argv[1]);
    snprintf(pattern, sizeof pattern, "%s\\my.sm.partial-*", argv[1]);

    const HANDLE chart = CreateFileA(chartName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (chart == INVALID_HANDLE_VALUE) {
        printf("cannot open %s: error %lu\n", chartName, GetLastError());
        return 1;
    }
    const HANDLE marker =
        CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker == INVALID_HANDLE_VALUE) {
        printf("cannot create %s: error %lu\n", argv[2], GetLastError());
        return 1;
    }
    CloseHandle(marker);

    /* While the run writes the partial file, an open that does not share
     * writing fails; it succeeds once the run has closed it. */
    HANDLE partial = INVALID_HANDLE_VALUE;
    const ULONGLONG start = GetTickCount64();
    while (partial == INVALID_HANDLE_VALUE && GetTickCount64() - start < 120000) {
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA(pattern, &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            snprintf(partialName, sizeof partialName, "%s\\%s", argv[1], found.cFileName);
            partial = CreateFileA(partialName, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        }
        if (partial == INVALID_HANDLE_VALUE)
            Sleep(1);
    }
    if (partial == INVALID_HANDLE_VALUE) {
        printf("the run's partial file never came free\n");
        CloseHandle(chart);
        return 1;
    }
    Sleep(100);
    CloseHandle(partial);
    CloseHandle(chart);
    printf("held my.sm and the partial file\n");
    return 0;
}
