/*
 * create.h - the create phase: measure the collected files and print the C
 * source that reserves the file buffer for them and defines the look-up
 * accessors.
 *
 * Nothing of the generated text is printed until every file has been
 * measured and every size checked, so a failure never leaves a partial source
 * that looks complete.
 */
#ifndef TARVEK_IMAGE_CREATE_H
#define TARVEK_IMAGE_CREATE_H

#include "catalog/catalog.h"
#include "image/build_options.h"

#include <string>

// The generated text for the Catalog's files, with a buffer that has `room`
// to spare, and the buffer bytes the files need without it.
struct TarvekCreateText
{
  std::string text;
  ub4 neededBytes = 0; // totalBytes before the room is added
  ub4 numFiles = 0;
};

// Measures the Catalog's files and makes the generated text.
TarvekCreateText tarvekCreateText(const Catalog *catalog, const char *prefix,
                                  const TarvekRoom &room = {});

// The same, printed on standard output.
void tarvekGenerate(const Catalog *catalog, const char *prefix,
                    const TarvekRoom &room = {});

// Writes text as the inside of a C string literal: '"', '\', '?' and bytes
// that are not printable ASCII escaped. out holds at least 4 * strlen(text) + 1.
void tarvekEscapeLiteral(const char *text, char *out);

// True when the word is empty or a C identifier: a symbol prefix that the
// generated text can use.
bool tarvekValidPrefix(const char *word);

#endif
