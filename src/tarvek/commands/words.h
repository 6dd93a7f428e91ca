/*
 * words.h - the command-line words of the collecting modes and their checks.
 *
 * Word 0 is the program, word 1 the mode. A word that does not meet its
 * condition ends the run before anything is allocated, opened or printed,
 * with the condition named as it is written here (tarvekPreconditionFailed).
 * The buffers are TARVEK_MAX_FILENAME bytes, so every word must be shorter.
 */
#ifndef TARVEK_COMMANDS_WORDS_H
#define TARVEK_COMMANDS_WORDS_H

#include "catalog/catalog.h"

// The path-list words of -c and -d: requires argc >= 3 and words 2 and 3
// shorter than their buffers, copies word 2 into pathList and gives word 3,
// the extension list, or null.
const char *tarvekTakePathWords(int argc, char **argv, char *pathList);

// Word 4 of -c, the symbol prefix, into symbolPrefix: "zepei" when absent;
// when present it must fit and be a prefix the generated text can use
// (tarvekValidPrefix).
void tarvekTakePrefixWord(int argc, char **argv, char *symbolPrefix);

// The words of -s: requires argc >= 4, copies word 2 into libraryPath and
// word 3 into pathList, and gives word 4, the extension list, or null.
const char *tarvekTakeStoreWords(int argc, char **argv, char *libraryPath,
                                 char *pathList);

#endif
