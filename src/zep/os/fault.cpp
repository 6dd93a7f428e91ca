// The fault-injection hook and the OsErrorContext filler shared by libzep.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int familyFromName(const char *name, size_t length)
{
  static const char *const names[] = {"alloc", "open",    "read",   "write",
                                      "seek",  "diropen", "dirread"};
  for (int i = 0; i < 7; ++i)
    if (std::strlen(names[i]) == length &&
        std::strncmp(names[i], name, length) == 0)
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
  if (f != plan.family || ++plan.calls[f] != plan.target)
    return false;
  // Tests learn from this line that the call was failed.
  std::fprintf(stderr, "zep: fault injected into call %ld of its family\n",
               plan.target);
  return true;
}

void runHook(const char *point)
{
  static bool done = false;
  const char *setting = std::getenv("ZEP_HOOK");
  const char *colon = setting ? std::strchr(setting, ':') : nullptr;
  if (done || !colon || std::strlen(point) != size_t(colon - setting) ||
      std::strncmp(setting, point, size_t(colon - setting)) != 0)
    return;
  done = true;
  std::fflush(nullptr);
  if (std::system(colon + 1) != 0)
    std::fprintf(stderr, "zep: the hook at %s failed\n", point);
}
#else
bool injectFault(Family) { return false; }
void runHook(const char *) {}
#endif

void fillError(OsErrorContext *ctx, sb4 code, const char *text,
               const char *call, const char *path, int osError)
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
