/*
 * directory_mode.h - "tarvek -d": list what the create and store phases would
 * pack, from the same path list and the same walk, and write nothing.
 */
#ifndef TARVEK_COMMANDS_DIRECTORY_MODE_H
#define TARVEK_COMMANDS_DIRECTORY_MODE_H

// Words: 2 the path list, 3 (optional) the extension list.
void tarvekDirectory(int argc, char **argv);

#endif
