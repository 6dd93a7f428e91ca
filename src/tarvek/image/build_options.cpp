// Options that build scripts give -c and -s after the usual words.
#include "image/build_options.h"

#include "base/error_context.h"
#include "image/image_format.h"

#include <cstring>

// Turns the options after the usual words into the settings of the create and store modes. Each
// reader scans argv from first and passes over words it does not know, so several readers can
// share one command line; when an option is repeated, the last one counts. A bad value ends the
// run. File names in the results point into argv and are not copied. tarvekParseRoom reads the
// room as a percentage and a byte count, which tarvekSpareBytes applies to a total.
bool tarvekParseRoom(const char *text, TarvekRoom *room)
{
  *room = {};
  const char *p = text;
  do
  {
    if (*p < '0' || *p > '9')
      return false;
    unsigned long long value = 0;
    while (*p >= '0' && *p <= '9')
    {
      value = value * 10 + unsigned(*p++ - '0');
      // Tested after each digit, so a long run of digits is refused before value can overflow.
      if (value >= (1ull << 31))
        return false;
    }
    unsigned long long unit = 1;
    switch (*p)
    {
    case '%':
      if (value > 1000)
        return false;
      room->percent += ub4(value);
      ++p;
      // In a do-while loop, continue goes to the condition, so a '+' after the percent sign is
      // still seen.
      continue;
    case 'K':
      unit = 1ull << 10;
      ++p;
      break;
    case 'M':
      unit = 1ull << 20;
      ++p;
      break;
    case 'G':
      unit = 1ull << 30;
      ++p;
      break;
    default:
      break;
    }
    // With value below 2^31 and unit at most 2^30, the product cannot wrap. 1G+1023M is accepted;
    // 2G is refused.
    room->bytes += value * unit;
    if (room->bytes >= (1ull << 31))
      return false;
  } while (*p == '+' && ++p); // a term must follow each '+'
  // Trailing characters are refused: "64KB" stops at the B.
  return *p == 0;
}

ub4 tarvekSpareBytes(const TarvekRoom &room, ub4 totalBytes)
{
  // Computed in 64 bits, since the product can pass 32. For 1000000 bytes, 5%+64K wants 50000 +
  // 65536 = 115536.
  const unsigned long long wanted =
      (unsigned long long)totalBytes * room.percent / 100 + room.bytes;
  // The room never takes the buffer past what a data library links with.
  const unsigned long long most =
      totalBytes < TARVEK_LINK_LIMIT ? (TARVEK_LINK_LIMIT - totalBytes) & ~7ull : 0;
  // The cap is rounded down to a multiple of 8, so 21 bytes left give 16. A larger wish is cut to
  // the cap, not refused.
  const unsigned long long spare = align8(wanted);
  return ub4(spare < most ? spare : most);
}

TarvekRoom tarvekCreateOptions(int argc, char **argv, int first)
{
  TarvekRoom room;
  static const char reserve[] = "--reserve=";
  for (int i = first; i < argc; ++i)
    if (std::strncmp(argv[i], reserve, sizeof reserve - 1) == 0 &&
        !tarvekParseRoom(argv[i] + sizeof reserve - 1, &room))
      tarvekFail("Error: %s: the room is given as P%%, N, NK, NM, NG or a sum "
                 "of those, such as 5%%+64K\n",
                 argv[i]);
  return room;
}

TarvekBuildStep tarvekBuildStepOptions(int argc, char **argv, int first)
{
  TarvekBuildStep step;
  struct Named
  {
    // The '=' is part of each prefix, which keeps --depfile= from matching --depfile-target=.
    const char *prefix;
    const char **value;
  } const named[] = {
      {"--source=", &step.source},
      {"--unfilled=", &step.unfilled},
      {"--depfile=", &step.depfile},
      {"--stamp=", &step.stamp},
      {"--depfile-target=", &step.depfileTarget},
  };
  for (int i = first; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "--make-rules") == 0)
      step.makeRules = true;
    static const char syntax[] = "--depfile-syntax=";
    if (std::strncmp(argv[i], syntax, sizeof syntax - 1) == 0)
    {
      const char *name = argv[i] + sizeof syntax - 1;
      if (std::strcmp(name, "make") == 0)
        step.syntax = TarvekDepfileSyntax::make;
      else if (std::strcmp(name, "ninja") == 0)
        step.syntax = TarvekDepfileSyntax::ninja;
      else
        tarvekFail("Error: %s: the depfile syntax is make or ninja\n", argv[i]);
    }
    if (std::strcmp(argv[i], "--allow-empty") == 0)
      step.allowEmpty = true;
    for (const Named &option : named)
    {
      const size_t length = std::strlen(option.prefix);
      if (std::strncmp(argv[i], option.prefix, length) == 0)
      {
        if (argv[i][length] == 0)
          tarvekFail("Error: %s needs a file name\n", argv[i]);
        *option.value = argv[i] + length;
      }
    }
  }
  // --allow-empty and --depfile-syntax= do not count, so either alone leaves a plain -c. Past the
  // next check, a set source means that all four files are set, and the create mode relies on
  // source alone.
  const bool any = step.source || step.unfilled || step.depfile || step.stamp ||
                   step.depfileTarget || step.makeRules;
  if (any && !(step.source && step.unfilled && step.depfile && step.stamp))
    tarvekFail("Error: -c as a build step takes --source, --unfilled, "
               "--depfile and --stamp together\n");
  if (!step.depfileTarget)
    step.depfileTarget = step.stamp;
  return step;
}

TarvekStoreOptions tarvekStoreOptions(int argc, char **argv, int first)
{
  TarvekStoreOptions options;
  static const char separator[] = "--separator=";
  static const char output[] = "--output=";
  static const char stamp[] = "--stamp=";
  for (int i = first; i < argc; ++i)
  {
    if (std::strncmp(argv[i], output, sizeof output - 1) == 0)
    {
      options.output = argv[i] + sizeof output - 1;
      if (*options.output == 0)
        tarvekFail("Error: --output= needs a file name\n");
    }
    else if (std::strncmp(argv[i], stamp, sizeof stamp - 1) == 0)
    {
      options.stamp = argv[i] + sizeof stamp - 1;
      if (*options.stamp == 0)
        tarvekFail("Error: --stamp= needs a file name\n");
    }
    if (std::strcmp(argv[i], "--check") == 0)
      options.checkOnly = true;
    else if (std::strcmp(argv[i], "--build") == 0)
      options.buildMode = true;
    else if (std::strncmp(argv[i], separator, sizeof separator - 1) == 0)
    {
      const char *c = argv[i] + sizeof separator - 1;
      // An empty value fails on c[0], so c[1] is read only after a real separator.
      if ((c[0] != '/' && c[0] != '\\') || c[1] != 0)
        tarvekFail("Error: %s: the separator is / or \\\n", argv[i]);
      options.separator = c[0];
    }
  }
  return options;
}
