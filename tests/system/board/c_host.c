/* kestrova_board.h serves a plain C99 host: this one runs under kestrova-sim with no board and
 * checks that it is told so and goes on. Exits 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "kestrova_board.h"

int main(void)
{
    struct kestrova_board_info infos[1];
    struct kestrova_board *board = NULL;
    int listed = kestrova_list(infos, 1);
    int opened = kestrova_open(NULL, &board);
    char detail[KESTROVA_TEXT_MAX];
    snprintf(detail, sizeof detail, "%s", kestrova_error_detail());
    int read = kestrova_read_analog(board, 0); /* board is NULL: nothing is sent */
    kestrova_close(board);
    printf("list %d, open %d (%s: %s), read %d\n", listed, opened, kestrova_strerror(opened),
           detail, read);
    return listed == 0 && opened == KESTROVA_ERROR_NOT_FOUND && board == NULL &&
                   read == KESTROVA_ERROR_INVALID_ARGUMENT &&
                   strcmp(kestrova_strerror(0), "no error") == 0
               ? 0
               : 1;
}
