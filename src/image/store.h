/*
 * store.h - "tarvek -s": fill the file buffer of a built library in place.
 *
 * The store phase collects the same files as the create phase, finds the
 * buffer by its marker, checks version and file count, and then writes the
 * names, the store version, the contents and the record table. Everything
 * that can be checked is checked before the first write (buffer inside the
 * file, names and contents fitting at their present sizes), so a refused
 * library is left byte for byte as it was.
 */
#ifndef TARVEK_IMAGE_STORE_H
#define TARVEK_IMAGE_STORE_H

// Words: 2 library file, 3 path list, 4 (optional) extension list.
void tarvekStore(int argc, char **argv);

#endif
