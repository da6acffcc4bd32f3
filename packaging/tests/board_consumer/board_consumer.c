/* A host program built against an installed KestrovaBoard: opens the first board and reads
 * analog channel 1; without a board it says why and ends with status 1. */
#include <stdio.h>

#include <kestrova_board.h>

int main(void)
{
    struct kestrova_board *board = NULL;
    int error = kestrova_open(NULL, &board);
    if (error < 0) {
        printf("no board: %s\n", kestrova_strerror(error));
        return 1;
    }
    printf("channel 1: %d\n", kestrova_read_analog(board, 1));
    kestrova_close(board);
    return 0;
}
