// The handles of the data-library API: opening a data library by loading it
// or by mapping its file, the calls that read an open one, and the check of
// every look-up. zepDataOpen and the other calls on the library opened last
// (vfs.cpp) are built on these.
//
// A loaded library registers its look-up through ZEPSharedLibInit while its
// <prefix>Init runs; the registration goes to the handle being opened on that
// thread, so any number of libraries, with the same prefix or not, live side
// by side. A mapped library is never handed to the loader: its look-up is the
// runtime's own binary search over the checked image, with the comparison the
// generated look-up uses.
//
// Threads: the generated <prefix>Init writes the module's own state, which
// its look-up then reads. Init runs once per loaded module, under a mutex,
// and a module the loader hands back while a handle on it is open is given
// the look-up registered then; the handle calls themselves only read.
#include "image_layout.h"
#include "internal.h"
#include "library.h"
#include "loader.h"
#include "lock.h"
#include "mapped_file.h"
#include "object_file.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct zepLib
{
  void *module = nullptr;              // loaded: the loader's handle
  ZEPEnvCallbackType lookup = nullptr; // loaded: the library's own look-up
  zep::MappedFile file;                // mapped: the file's bytes
  const ub1 *image = nullptr;          // the image's marker, checked whole
  ub4 count = 0;                       // its NUMFILES
};

namespace
{

// The look-up slot of the handle whose <prefix>Init runs on this thread.
thread_local ZEPEnvCallbackType *registering = nullptr;

// A loaded module whose Init has run, by its image, with the look-up it
// registered and the number of open handles on it.
struct Initialised
{
  const ub1 *image;
  ZEPEnvCallbackType lookup;
  unsigned handles;
};
std::vector<Initialised> &initialised = *new std::vector<Initialised>;

Initialised *initialisedModule(const ub1 *image)
{
  for (Initialised &known : initialised)
    if (known.image == image)
      return &known;
  return nullptr;
}

void say(char *msg, size_t msglen, const std::string &text)
{
  zep::sayMessage(msg, msglen, text.c_str());
}

const char *recordName(const zepLib *lib, ub4 index)
{
  return reinterpret_cast<const char *>(
      lib->image + TARVEK_SRC_OFF + tarvekImageRecord(lib->image, index).name_tarvekFR);
}

// One look-up of the name exactly as given.
const ub1 *findExact(const zepLib *lib, const char *name, ub4 *size)
{
  if (lib->module)
  {
    ub4 bytes = 0; // non-zero would ask for the time-zone names
    const ub1 *data =
        lib->lookup(reinterpret_cast<veltext *>(const_cast<char *>(name)), &bytes);
    if (data)
      *size = bytes;
    return data;
  }
  ub4 low = 0;
  ub4 high = lib->count;
  while (low < high)
  {
    const ub4 middle = low + (high - low) / 2;
    const int order = zep_stricmp(name, recordName(lib, middle));
    if (order == 0)
    {
      const tarvekFR r = tarvekImageRecord(lib->image, middle);
      *size = r.size_tarvekFR;
      return lib->image + TARVEK_SRC_OFF + r.offset_tarvekFR;
    }
    if (order < 0)
      high = middle;
    else
      low = middle + 1;
  }
  return nullptr;
}

// The checked image of a mapped library file: its marker and NUMFILES.
struct MappedImage
{
  const ub1 *marker = nullptr;
  ub4 count = 0;
};

// Finds the image in the mapped file through its headers and checks the
// file and the image whole: 0, or a ZEP_DATA_* code with the message in
// *text.
sword findMappedImage(const zep::MappedFile &mapped, const std::string &file,
                      const std::string &pfx, MappedImage *found, std::string *text)
{
  // A file the loader would refuse or choke on (one cut short, say) is
  // damaged for this reader too, though its image might still be readable:
  // both opens give one answer for one file.
  std::string why;
  zep::ObjectImage image;
  sword rc = zep::objectCheckLoadable(mapped.bytes, mapped.size, &why);
  if (rc == 0)
    rc = zep::objectFindImage(mapped.bytes, mapped.size, pfx, &image, &why);
  if (rc != 0)
  {
    *text = file + (rc == ZEP_DATA_DAMAGED ? ": damaged library file: " : ": ") + why;
    return rc;
  }
  if (image.offset > mapped.size || image.size > mapped.size - image.offset)
  {
    *text = file + ": damaged library file: the data image lies outside the file";
    return ZEP_DATA_DAMAGED;
  }
  const ub1 *marker = mapped.bytes + image.offset;
  // Nothing but the image says how many files it was built for; the check
  // still holds every record to the buffer and the look-up's order.
  const ub4 count =
      image.size >= TARVEK_SRC_OFF ? tarvekImageWord(marker + TARVEK_HDR_NUMFILES) : 0;
  switch (zep::checkImage(marker, image.size, count, image.compiledBytes, vsnnum, &why))
  {
  case zep::ImageState::sound:
    *found = {marker, count};
    return 0;
  case zep::ImageState::notFilled:
    *text = file + ": the data image was never filled by a store phase";
    return ZEP_DATA_NOT_FILLED;
  case zep::ImageState::damaged:
    break;
  }
  *text = file + ": damaged data image: " + why;
  return ZEP_DATA_DAMAGED;
}

// A new handle, or null when memory is short.
zepLib *newHandle(char *msg, size_t msglen)
{
  zepLib *lib = new (std::nothrow) zepLib;
  if (!lib)
    say(msg, msglen, "out of memory");
  return lib;
}

} // namespace

namespace zep
{

void sayMessage(char *msg, size_t msglen, const char *text)
{
  if (msg && msglen)
    std::snprintf(msg, msglen, "%s", text);
}

// Whether the module holds a data image reserved by this runtime's version:
// the marker, then the version word (the runtime itself holds the marker
// alone, as its search pattern).
bool holdsOwnImage(const ModuleImage &image)
{
  if (!image.marker || image.available < TARVEK_SRC_OFF)
    return false;
  ub4 version = 0;
  std::memcpy(&version, image.marker + TARVEK_PATLEN, sizeof version);
  return version == vsnnum;
}

// The functions a loaded data library exports for the runtime.
struct Exports
{
  using InitFn = sword (*)(dvoid *, dvoid *, ub4, sword, dvoid **);
  InitFn init = nullptr;
  ub4 (*count)() = nullptr;
  const veltext *(*name)(ub4) = nullptr;
};

// A load in progress: the file checked, its module once loaded, and the
// code and message of the first step that fails.
struct Loading
{
  std::string prefix;
  std::string file;
  void *module = nullptr;
  Exports exports;
  ModuleImage image;
  ZEPEnvCallbackType lookup = nullptr;
  Initialised *known = nullptr; // the module's Init had run already
  sword code = 0;
  std::string text;
};

// Records the failure; false, for the caller's return.
bool failed(Loading *l, sword code, const std::string &text)
{
  l->code = code;
  l->text = text;
  return false;
}

// Checks the file, then loads that very file. A library the loader cannot
// find is no failure with missingIsOk: *missing says so.
bool loadCheckedFile(Loading *l, bool missingIsOk, bool *missing)
{
  std::string why;
  CheckedFile checked;
  switch (moduleCheckFile(l->file, &checked, &why))
  {
  case ModuleFile::fine:
    break;
  case ModuleFile::notLoadable:
    return failed(l, ZEP_DATA_NOT_LOADED, why);
  case ModuleFile::damaged:
    return failed(l, ZEP_DATA_DAMAGED, why);
  }
  l->module = moduleOpen(l->file, &checked, &why, missing);
  if (!l->module)
    return failed(l, missingIsOk && *missing ? 0 : ZEP_DATA_NOT_LOADED, why);
  return true;
}

// Finds <prefix>Init, GetNumFiles and GetFileName in the loaded module.
bool findExports(Loading *l)
{
  const std::string &pfx = l->prefix;
  Exports &e = l->exports;
  e.init = reinterpret_cast<Exports::InitFn>(moduleSymbol(l->module, pfx + "Init"));
  e.count = reinterpret_cast<ub4 (*)()>(moduleSymbol(l->module, pfx + "GetNumFiles"));
  e.name = reinterpret_cast<const veltext *(*)(ub4)>(
      moduleSymbol(l->module, pfx + "GetFileName"));
  // A data image of this runtime without any of them is a data library
  // linked without its exports (code 2 below), not some other library.
  if (!e.init && !e.count && !e.name && !holdsOwnImage(moduleFindImage(l->module)))
    return failed(l, ZEP_DATA_NOT_DATA_LIBRARY,
                  l->file + ": not a tarvek data library: no " + pfx + "Init, " + pfx +
                      "GetNumFiles or " + pfx +
                      "GetFileName in it (one packed with another "
                      "prefix is opened with that prefix)");
  if (e.init && e.count && e.name)
    return true;
  std::string absent;
  for (const auto &[found, what] :
       {std::pair<bool, const char *>{e.init != nullptr, "Init"},
        {e.count != nullptr, "GetNumFiles"},
        {e.name != nullptr, "GetFileName"}})
    if (!found)
      absent += (absent.empty() ? "" : ", ") + pfx + what;
  return failed(l, ZEP_DATA_NO_INIT,
                l->file + ": the library does not export " + absent +
                    ": linked without the generated source's exports, "
                    "or built with another prefix");
}

// The whole image check, before any code of the library runs.
bool checkLoadedImage(Loading *l)
{
  // GetNumFiles returns a constant of the generated code; it reads nothing.
  l->image = moduleFindImage(l->module);
  const size_t compiledBytes = moduleObjectSize(l->module, l->prefix + "FileBuffer");
  std::string why;
  switch (checkImage(l->image.marker, l->image.available, l->exports.count(),
                     compiledBytes, vsnnum, &why))
  {
  case ImageState::sound:
    return true;
  case ImageState::notFilled:
    return failed(l, ZEP_DATA_NOT_FILLED,
                  l->file + ": the data image was never filled by a store phase");
  case ImageState::damaged:
    break;
  }
  return failed(l, ZEP_DATA_DAMAGED, l->file + ": damaged data image: " + why);
}

// The module's look-up: the one registered when its Init ran for an
// earlier handle, or registered now by running Init. Called with the lock
// on the initialised modules held.
bool takeLookup(Loading *l)
{
  l->known = initialisedModule(l->image.marker);
  if (l->known)
  {
    l->lookup = l->known->lookup;
    return true;
  }
  registering = &l->lookup;
  const sword rc = l->exports.init(nullptr, nullptr, 0, 0, nullptr);
  registering = nullptr;
  if (rc == ZEP_SUCCESS && l->lookup)
    return true;
  // NUMFILES was checked against the compiled count above, so what the
  // generated Init still refuses is an ARRSIZE word it was not built with.
  return failed(l, ZEP_DATA_INIT_FAILED,
                l->file + ": damaged data image: " + l->prefix +
                    "Init failed: the ARRSIZE word is not the one "
                    "compiled in");
}

// The image checked is the first marker in the module; make sure it is the
// one the look-up reads (a second marker can sit in packed contents).
bool lookupReadsCheckedImage(Loading *l)
{
  const ub1 *marker = l->image.marker;
  if (l->exports.count() == 0 ||
      l->exports.name(0) ==
          marker + TARVEK_SRC_OFF + tarvekImageRecord(marker, 0).name_tarvekFR)
    return true;
  return failed(l, ZEP_DATA_DAMAGED,
                l->file + ": damaged data image: the image found by its "
                          "marker is not the one the library's look-up reads");
}

// Registers the look-up and hands out the handle; under the lock, so that
// a module's Init runs once whatever other threads open.
zepLib *registerHandle(Loading *l, char *msg, size_t msglen)
{
  const LockHold hold(SharedLock::initialised);
  if (!takeLookup(l) || !lookupReadsCheckedImage(l))
    return nullptr;
  zepLib *lib = newHandle(msg, msglen);
  if (!lib)
  {
    l->code = ZEP_DATA_NOT_LOADED;
    return nullptr;
  }
  if (l->known)
    ++l->known->handles;
  else
    initialised.push_back({l->image.marker, l->lookup, 1});
  lib->module = l->module;
  lib->lookup = l->lookup;
  lib->image = l->image.marker;
  lib->count = l->exports.count();
  return lib;
}

// The image is checked before <prefix>Init runs and before the look-up is
// trusted with a single name: the generated code believes every word of it.
sword libraryLoad(const char *path, const char *prefix, bool missingIsOk, zepLib **out,
                  char *msg, size_t msglen)
{
  *out = nullptr;
  Loading l;
  l.prefix = prefix ? prefix : "zepei";
  l.file = moduleFileName(path, l.prefix);
  bool missing = false;
  if (!loadCheckedFile(&l, missingIsOk, &missing))
  {
    say(msg, msglen, l.text);
    return l.code;
  }
  // From here on every failure unloads the library again.
  zepLib *lib = nullptr;
  if (findExports(&l) && checkLoadedImage(&l))
    lib = registerHandle(&l, msg, msglen);
  if (!lib)
  {
    // A handle that could not be made has said "out of memory" already.
    if (!l.text.empty())
      say(msg, msglen, l.text);
    moduleClose(l.module);
    return l.code;
  }
  *out = lib;
  return 0;
}

const veltext *const *libraryTimeZoneNames(const zepLib *lib)
{
  if (!lib || !lib->module)
    return nullptr;
  ub4 which = 1;
  return reinterpret_cast<const veltext *const *>(lib->lookup(nullptr, &which));
}

} // namespace zep

extern "C" {

sword ZEPSharedLibInit(dvoid *, dvoid *, ub4, sword, dvoid **, ZEPEnvCallbackType lookup)
{
  if (registering)
    *registering = lookup;
  return lookup ? ZEP_SUCCESS : ZEP_ERROR;
}

sword zepLibOpen(const char *path, const char *prefix, zepLib **lib, char *msg,
                 size_t msglen)
{
  if (!lib)
  {
    say(msg, msglen, "no place for the handle");
    return ZEP_DATA_NOT_LOADED;
  }
  return zep::libraryLoad(path, prefix, false, lib, msg, msglen);
}

sword zepLibMap(const char *path, const char *prefix, zepLib **out, char *msg,
                size_t msglen)
{
  if (!out)
  {
    say(msg, msglen, "no place for the handle");
    return ZEP_DATA_NOT_LOADED;
  }
  *out = nullptr;
  const std::string pfx = prefix ? prefix : "zepei";
  const std::string file = zep::moduleLocate(zep::moduleFileName(path, pfx));
  if (file.empty())
  {
    say(msg, msglen, zep::moduleFileName(path, pfx) + ": not found");
    return ZEP_DATA_NOT_LOADED;
  }
  // A reader renames nothing: a library a killed store set aside (Windows)
  // is put back by the next store alone.
  zep::MappedFile mapped;
  std::string why;
  if (zep::mapFileReadOnly(file, &mapped, &why) != zep::MapResult::mapped)
  {
    say(msg, msglen, why);
    return ZEP_DATA_NOT_LOADED;
  }
  MappedImage image;
  const sword code = findMappedImage(mapped, file, pfx, &image, &why);
  if (code != 0)
    say(msg, msglen, why);
  zepLib *lib = code == 0 ? newHandle(msg, msglen) : nullptr;
  if (!lib)
  {
    zep::unmapFile(&mapped);
    return code != 0 ? code : ZEP_DATA_NOT_LOADED;
  }
  lib->file = mapped;
  lib->image = image.marker;
  lib->count = image.count;
  *out = lib;
  zep::runHook("library-mapped");
  return 0;
}

ub4 zepLibFileCount(const zepLib *lib) { return lib ? lib->count : 0; }

const char *zepLibFileName(const zepLib *lib, ub4 index)
{
  if (!lib || index >= lib->count)
    return nullptr;
  return recordName(lib, index);
}

const ub1 *zepLibFileBytes(const zepLib *lib, ub4 index, ub4 *size)
{
  if (!lib || index >= lib->count)
    return nullptr;
  const tarvekFR r = tarvekImageRecord(lib->image, index);
  if (size)
    *size = r.size_tarvekFR;
  return lib->image + TARVEK_SRC_OFF + r.offset_tarvekFR;
}

const ub1 *zepLibFind(const zepLib *lib, const char *name, ub4 *size)
{
  if (!lib || !name)
    return nullptr;
  ub4 bytes = 0;
  // Names are stored with the native separator; a caller may use either
  // '/' or '\'. A stored name that holds the other one literally (possible
  // on POSIX) is still found as it is written.
  const ub1 *data = nullptr;
  if (std::strpbrk(name, "/\\"))
  {
    std::string native = name;
    for (char &c : native)
      if (c == '/' || c == '\\')
        c = ZEP_SEPARATOR;
    data = findExact(lib, native.c_str(), &bytes);
    if (!data && native != name)
      data = findExact(lib, name, &bytes);
  }
  else
    data = findExact(lib, name, &bytes);
  if (data && size)
    *size = bytes;
  return data;
}

sword zepLibCheck(const zepLib *lib, char *msg, size_t msglen)
{
  if (!lib)
  {
    say(msg, msglen, "no data library is open");
    return ZEP_DATA_NOT_LOADED;
  }
  for (ub4 i = 0; i < lib->count; ++i)
  {
    const char *name = recordName(lib, i);
    ub4 size = 0;
    // Through the clients' look-up, separators and all.
    const ub1 *found = zepLibFind(lib, name, &size);
    const std::string rec = "record " + std::to_string(i) + " (" + name + "): ";
    if (!found)
    {
      say(msg, msglen, rec + "not found by name through the look-up");
      return ZEP_DATA_DAMAGED;
    }
    if (!zep::lookupAnswers(lib->image, i, found, size))
    {
      say(msg, msglen, rec + "the look-up by its name gives another record's contents");
      return ZEP_DATA_DAMAGED;
    }
  }
  say(msg, msglen,
      std::to_string(lib->count) + (lib->count == 1 ? " file" : " files") +
          ", each found by name");
  return 0;
}

void zepLibClose(zepLib *lib)
{
  if (!lib)
    return;
  if (lib->module)
  {
    {
      const zep::LockHold hold(zep::SharedLock::initialised);
      Initialised *known = initialisedModule(lib->image);
      if (known && --known->handles == 0)
        initialised.erase(initialised.begin() + (known - initialised.data()));
    }
    zep::moduleClose(lib->module);
  }
  zep::unmapFile(&lib->file);
  delete lib;
}

} // extern "C"
