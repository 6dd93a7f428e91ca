// The fault-injection hook and the OsErrorContext filler shared by libzep.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cstddef>

// The records keep the layout that callers of the runtime rely on.
static_assert(sizeof(OsErrorContext) == 216);
static_assert(offsetof(OsErrorContext, osError) == 212);
static_assert(sizeof(SlfDirEntry) == 280);
static_assert(offsetof(SlfDirEntry, size) == 12);
static_assert(offsetof(SlfDirEntry, flags) == 16);
static_assert(offsetof(SlfDirEntry, name) == 20);

namespace zep
{

#ifdef ZEP_FAULT_INJECTION
namespace
{
struct FaultPlan
{
  bool read = false;
  int family = -1;
  long target = 0;
  long calls[7] = {};
};

FaultPlan plan;

// The index returned is compared with the Family value and picks the counter in calls, so names
// must stay in the order of Family.
int familyFromName(const char *name, size_t length)
{
  static const char *const names[] = {"alloc", "open",    "read",   "write",
                                      "seek",  "diropen", "dirread"};
  for (int i = 0; i < 7; ++i)
    if (std::strlen(names[i]) == length && std::strncmp(names[i], name, length) == 0)
      return i;
  return -1;
}
} // namespace

bool injectFault(Family family)
{
  if (!plan.read)
  {
    plan.read = true;
    const char *setting = std::getenv("ZEP_FAULT");
    const char *colon = setting ? std::strchr(setting, ':') : nullptr;
    if (colon)
    {
      plan.family = familyFromName(setting, size_t(colon - setting));
      plan.target = std::strtol(colon + 1, nullptr, 10);
    }
  }
  int f = int(family);
  // The counter moves only for the planned family. With "read:3" the first two read calls pass,
  // the third fails and the fourth passes again, as the count is then 4. A target of 0 never
  // fires, because the first count is 1.
  if (f != plan.family || ++plan.calls[f] != plan.target)
    return false;
  // Tests learn from this line that the call was failed.
  std::fprintf(stderr, "zep: fault injected into call %ld of its family\n", plan.target);
  return true;
}

void runHook(const char *point)
{
  // ZEP_HOOK holds one "point:command" per line; each runs once, the first
  // time its point is reached.
  static std::string ran;
  const char *setting = std::getenv("ZEP_HOOK");
  if (!setting)
    return;
  // Newlines on both sides keep a point from matching inside a longer one, such as "open" in
  // "reopen".
  const std::string wanted = std::string("\n") + point + "\n";
  if (ran.find(wanted) != std::string::npos)
    return;
  const size_t length = std::strlen(point);
  for (const char *line = setting; *line;)
  {
    const char *end = std::strchr(line, '\n');
    if (!end)
      end = line + std::strlen(line);
    // The colon found may belong to a later line, hence the test against end.
    const char *colon = std::strchr(line, ':');
    if (colon && colon < end && size_t(colon - line) == length &&
        std::strncmp(line, point, length) == 0)
    {
      // Noted before the command starts, so a command that fails is not tried again. The flush
      // puts out buffered output ahead of the command's own.
      ran += wanted;
      std::fflush(nullptr);
      if (std::system(std::string(colon + 1, end).c_str()) != 0)
        std::fprintf(stderr, "zep: the hook at %s failed\n", point);
      return;
    }
    line = *end ? end + 1 : end;
  }
}
#else
bool injectFault(Family) { return false; }
void runHook(const char *) {}
#endif

// Texts too long for their fields are cut and still terminated. Only ctx and path may be null;
// text and call go straight to %s.
void fillError(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
               const char *path, int osError)
{
  if (!ctx)
    return;
  ctx->errorCode = code;
  std::snprintf(ctx->errorText, sizeof ctx->errorText, "%s", text);
  std::snprintf(ctx->detailText, sizeof ctx->detailText, "%s", call);
  std::snprintf(ctx->extraText, sizeof ctx->extraText, "%s", path ? path : "");
  ctx->osError = ub4(osError);
}

} // namespace zep
