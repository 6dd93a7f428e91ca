/*
 * packable.h - what a collected Catalog must satisfy before the create or the
 * store phase packs it.
 *
 * Both phases run these checks right after the walk, so a Catalog that
 * cannot be packed ends the run with an "Error: " line and status 1 before
 * any generated text is printed or anything is written. The directory mode
 * does not run them: it lists what the walk found, whatever it is.
 */
#ifndef TARVEK_CATALOG_PACKABLE_H
#define TARVEK_CATALOG_PACKABLE_H

#include "catalog/catalog.h"

// Every entry must be a regular file once links are followed: reading a
// FIFO, a device or a socket may never end, or never give the same bytes
// twice. An entry whose status cannot be read is left to the step that opens
// it, which reports it with its own message.
void tarvekCheckRegularFiles(const Catalog *catalog);

// No two entries may differ only in the case of ASCII letters, or in '/'
// against '\' (a POSIX file name may hold a backslash): the clients' look-up
// ignores that case and takes either as the separator, so it could find
// only one of them. The same path collected twice is no collision; it stays
// as it is.
void tarvekCheckNameCollisions(const Catalog *catalog);

// On Windows, no file may be collected under two names: the system spells
// one file many ways (a\b, .\a\b, a\..\a\b, a short 8.3 name), and
// each would be packed as a file of its own. Entries are compared by the
// file they name. Elsewhere two names of one file are two links, packed as
// they are named.
void tarvekCheckOneNamePerFile(const Catalog *catalog);

// No name may hold a control character (a byte below 0x20, or 0x7f): a
// line break or a tab in a name would break every listing of the packed
// names, and no data file is expected to carry one. The message shows the
// name with such bytes as \xNN.
void tarvekCheckNameCharacters(const Catalog *catalog);

// For a library filled here for readers on Windows (the store's
// --separator=\ on a system whose separator is '/'): every part of every
// name must be one that Windows keeps as the name of a file of its own (no
// dot or blank at its end, no device name, none of the characters Windows
// forbids), or a reader there could neither write the file back (zepcat -x)
// nor tell it from another. Every such name is said before the run ends.
// "." and ".." parts are the walk's own and pass.
void tarvekCheckWindowsNames(const Catalog *catalog);

// The checks, as the create and the store phase run them.
void tarvekCheckPackable(const Catalog *catalog);

#endif
