/*
 * error_context.h - turning a runtime failure into the numbered error block,
 * and the way every mode ends on a fatal failure.
 *
 * A caller clears its OsErrorContext before the first runtime call of a
 * series, hands it to every call, and on failure prints an "Error: " line,
 * the block, and ends the process with status 1 through slzexit. Nothing is
 * closed or freed first; the end of the process releases everything.
 */
#ifndef TARVEK_BASE_ERROR_CONTEXT_H
#define TARVEK_BASE_ERROR_CONTEXT_H

#include "zep_tool_api.h"

#include <cstddef>

constexpr size_t TARVEK_ERROR_BLOCK = 512;

// Sets errorCode to 0 and the first byte of extraText to NUL; nothing else.
void tarvekClearError(OsErrorContext *ctx);

// Builds the error block of ctx into buffer (512 bytes, always terminated).
int tarvekFormatError(const OsErrorContext *ctx, char *buffer);

// Writes the block of ctx to standard output, unchanged.
int tarvekPrintError(const OsErrorContext *ctx);

// Prints an "Error: " message on standard output and, unchanged, on standard
// error, without ending the run (the same streams as tarvekFail).
void tarvekReportFailure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The error block of ctx on the streams of tarvekReportFailure.
void tarvekReportBlock(const OsErrorContext *ctx);

// Ends the process as a fatal failure does (status 1; zepcat's own status).
[[noreturn]] void tarvekEndRun();

// A line of our own on standard error, "tarvek: <text>\n" ("zepcat: " in
// zepcat): the cause of a failure in plain words, or a warning about a run
// that goes on. Standard output never sees it.
void tarvekSay(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints the message on standard output and on standard error and ends the
// process with status 1 (the error block of tarvekFailWith goes to both too).
[[noreturn]] void tarvekFail(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// The same, with the error block of ctx after the message.
[[noreturn]] void tarvekFailWith(const OsErrorContext *ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// For a program other than tarvek that runs the walk (zepcat): from now on
// error blocks and fatal messages go to standard error, and a fatal failure
// ends the process with fatalStatus.
void tarvekSendFailuresToStderr(int fatalStatus);

// How many error blocks have been printed so far.
int tarvekErrorCount();

// Writes the text on standard error, after flushing standard output.
void tarvekPrintStderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A failed argument precondition of a collecting mode: one line
// "tarvek: precondition failed: <condition>" on standard error, status 2.
[[noreturn]] void tarvekPreconditionFailed(const char *condition);

#endif
