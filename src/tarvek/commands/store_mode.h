/*
 * store_mode.h - "tarvek -s": check the words, collect the Catalog again as
 * the create mode did, and fill the buffer of the built library with it
 * (image/store.h).
 */
#ifndef TARVEK_COMMANDS_STORE_MODE_H
#define TARVEK_COMMANDS_STORE_MODE_H

// Words: 2 library file, 3 path list, 4 (optional) extension list, then the
// options of build_options.h.
void tarvekStore(int argc, char **argv);

#endif
