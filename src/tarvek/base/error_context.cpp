// The numbered error block and the fatal-failure convention.
#include "base/error_context.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
// The numbers of the error block's lines.
enum BlockLine
{
  lineFailure = 27300, // what failed and the error value's text
  lineMessage = 27301, // the system's message for the error value
  lineCall = 27302,    // the runtime call
  lineExtra = 27303    // the path, when there is one
};

// Room for a message that names a path of up to 8191 bytes.
constexpr size_t TARVEK_MESSAGE_LIMIT = 8192 + 512;

// Appends one formatted line to the block. Returns false when the line did
// not fit whole into the space left: it is cut there and the block ends.
bool appendLine(char *buffer, size_t *used, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

bool appendLine(char *buffer, size_t *used, const char *format, ...)
{
  size_t left = TARVEK_ERROR_BLOCK - *used;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer + *used, left, format, args);
  va_end(args);
  if (n < 0 || size_t(n) >= left)
    return false;
  *used += size_t(n);
  return true;
}

// A text field is read no further than its own width, so a record whose
// text fills its field without a terminator still gives a bounded block.
int fieldLength(const char *field, size_t width) { return int(strnlen(field, width)); }
} // namespace

void tarvekClearError(OsErrorContext *ctx)
{
  ctx->errorCode = 0;
  ctx->extraText[0] = 0;
}

int tarvekFormatError(const OsErrorContext *ctx, char *buffer)
{
  size_t used = 0;
  buffer[0] = 0;
  const int detail = fieldLength(ctx->detailText, sizeof ctx->detailText);
  if (ctx->errorCode == ZEP_INTERNAL_ERROR)
  {
    if (!appendLine(buffer, &used, "%s INTERNAL ERROR\n", "TARVEK"))
      return 0;
  }
  else
  {
    char shortText[10] = {0};
    slosDep2String(ctx->osError, shortText, sizeof shortText);
    shortText[sizeof shortText - 1] = 0;
    if (!appendLine(buffer, &used, "VEL-%5d: %.*s, %s\n", lineFailure,
                    fieldLength(ctx->errorText, sizeof ctx->errorText), ctx->errorText,
                    shortText))
      return 0;
    char message[80] = {0};
    if (slosDep2Mesg(ctx->osError, message, sizeof message) == 1)
    {
      message[sizeof message - 1] = 0;
      if (!appendLine(buffer, &used, "VEL-%5d: %s\n", lineMessage, message))
        return 0;
    }
  }
  if (!appendLine(buffer, &used, "VEL-%5d: %.*s\n", lineCall, detail, ctx->detailText))
    return 0;
  if (ctx->extraText[0] != 0)
    appendLine(buffer, &used, "VEL-%5d: %.*s\n", lineExtra,
               fieldLength(ctx->extraText, sizeof ctx->extraText), ctx->extraText);
  return 0;
}

namespace
{
// Where failures go; tarvek keeps them on standard output, status 1.
bool failuresOnStderr = false;
int fatalExitStatus = 1;
int errorBlocks = 0;

void printText(const char *text)
{
  if (failuresOnStderr)
    tarvekPrintStderr("%s", text);
  else
    slzprintf("%s", text);
}

// A failure's text goes where the mode's output goes and, when that is
// standard output, a second time to standard error: a build that redirects
// the output into a source or a log still shows the user why it stopped.
void printMessage(const char *format, va_list args)
{
  char line[TARVEK_MESSAGE_LIMIT];
  std::vsnprintf(line, sizeof line, format, args);
  printText(line);
  if (!failuresOnStderr)
    tarvekPrintStderr("%s", line);
}

// The block of a fatal failure follows its message on both streams.
void printFatalBlock(const OsErrorContext *ctx)
{
  char block[TARVEK_ERROR_BLOCK];
  tarvekFormatError(ctx, block);
  printText(block);
  if (!failuresOnStderr)
    tarvekPrintStderr("%s", block);
  ++errorBlocks;
}
} // namespace

void tarvekReportFailure(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  printMessage(format, args);
  va_end(args);
}

void tarvekReportBlock(const OsErrorContext *ctx) { printFatalBlock(ctx); }

void tarvekEndRun() { slzexit(fatalExitStatus); }

void tarvekSay(const char *format, ...)
{
  char line[TARVEK_MESSAGE_LIMIT];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  tarvekPrintStderr("%s: %s\n", failuresOnStderr ? "zepcat" : "tarvek", line);
}

void tarvekSendFailuresToStderr(int fatalStatus)
{
  failuresOnStderr = true;
  fatalExitStatus = fatalStatus;
}

int tarvekErrorCount() { return errorBlocks; }

int tarvekPrintError(const OsErrorContext *ctx)
{
  char block[TARVEK_ERROR_BLOCK];
  tarvekFormatError(ctx, block);
  printText(block);
  ++errorBlocks;
  return 0;
}

void tarvekFail(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  printMessage(format, args);
  va_end(args);
  slzexit(fatalExitStatus);
}

void tarvekFailWith(const OsErrorContext *ctx, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  printMessage(format, args);
  va_end(args);
  printFatalBlock(ctx);
  slzexit(fatalExitStatus);
}

void tarvekPrintStderr(const char *format, ...)
{
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

void tarvekPreconditionFailed(const char *condition)
{
  tarvekPrintStderr("tarvek: precondition failed: %s\n", condition);
  slzexit(2);
}
