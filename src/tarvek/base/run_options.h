/*
 * run_options.h - the options that let a build system run a collecting mode
 * as one command, with no shell around it: where the run takes place and
 * where its report goes.
 *
 *   --home=DIR  the walk runs in DIR, and VELMAR_HOME is DIR for the run
 *               (-c, -d and -s); the file names that the other options and
 *               the library word give are still taken from the directory
 *               tarvek was started in.
 *   --log=FILE  -s only: the store's report (a line per file and the
 *               totals) goes to FILE, made new; a failure's message goes to
 *               standard error as well, as it always does.
 *
 * Like build_options.h they come after the usual words.
 */
#ifndef TARVEK_BASE_RUN_OPTIONS_H
#define TARVEK_BASE_RUN_OPTIONS_H

// Reads --home and --log among argv[first..argc), makes the file-name words
// absolute (the option values named in pathOptions, a null-ended list of
// prefixes such as "--source=", and word pathWord when it is not 0), then
// enters the home. --log is taken only when allowLog. A home that cannot be
// entered, or a log that cannot be made, ends the run with status 1.
void tarvekTakeRunOptions(int argc, char **argv, int first,
                          const char *const *pathOptions, int pathWord, bool allowLog);

#endif
