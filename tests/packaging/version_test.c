/* The version, one number everywhere: the header's macros and the library's kestrova_version()
 * against VERSION (passed as the argument), which CMake, the wheels and the Debian changelog's
 * check read. */
#include <stdio.h>
#include <string.h>

#include <kestrova_board.h>

int main(int argc, char **argv)
{
    char header[32];
    snprintf(header, sizeof header, "%d.%d.%d", KESTROVA_BOARD_VERSION_MAJOR,
             KESTROVA_BOARD_VERSION_MINOR, KESTROVA_BOARD_VERSION_PATCH);
    const char *library = kestrova_version();
    int failed = argc != 2 || strcmp(header, argv[1]) != 0 || strcmp(library, argv[1]) != 0;
    printf("VERSION %s, header %s, library %s\n", argc == 2 ? argv[1] : "?", header, library);
    return failed;
}
