/* A host program built against an installed KestrovaDAQ: checks for the board, reads
 * analog channel 1. */
#include <stdio.h>

#include <KestrovaDAQ.h>

int main(void)
{
    int present = avr(7);
    printf("avr %d, channel 1: %d\n", present, read_analog(1));
    return 0;
}
