/*
 * help.h - what "tarvek --help" prints: the whole tool on one page, its
 * modes, options, limits and one example per mode.
 *
 * The usage text stays what a wrong command line prints (dispatch.h); this
 * page is for a user who asks. The man page tarvek(1) says the same.
 */
#ifndef TARVEK_FRONT_HELP_H
#define TARVEK_FRONT_HELP_H

// Prints the help page on standard output; programName stands in the
// synopsis lines.
void tarvekPrintHelp(const char *programName);

#endif
