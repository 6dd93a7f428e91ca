/*
 * create_mode.h - "tarvek -c": check the words, collect the Catalog and print
 * the C source that reserves the file buffer for it (image/create.h), or,
 * with the build-step options, write it as a step of a build
 * (image/build_step.h).
 */
#ifndef TARVEK_COMMANDS_CREATE_MODE_H
#define TARVEK_COMMANDS_CREATE_MODE_H

// Words: 2 path list, 3 (optional) extension list, 4 (optional) symbol prefix,
// then the options of build_options.h.
void tarvekCreate(int argc, char **argv);

#endif
