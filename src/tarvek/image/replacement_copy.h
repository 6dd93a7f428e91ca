/*
 * replacement_copy.h - the copy of a file that will replace it whole
 * (SlfReplaceBegin), held so that it is abandoned unless it is committed.
 *
 * The store fills such a copy of the library and renames it over the
 * library only at the end. Whatever way the filling stops short of that,
 * the copy goes and the library stays as it was: a run that ends through
 * slzexit has the runtime remove the copy, and a holder that goes out of
 * scope uncommitted abandons it itself.
 */
#ifndef TARVEK_IMAGE_REPLACEMENT_COPY_H
#define TARVEK_IMAGE_REPLACEMENT_COPY_H

#include "catalog/catalog.h"
#include "zep_tool_api.h"

class ReplacementCopy
{
public:
  ReplacementCopy() = default;
  ReplacementCopy(const ReplacementCopy &) = delete;
  ReplacementCopy &operator=(const ReplacementCopy &) = delete;
  ~ReplacementCopy()
  {
    if (begun_ && !committed_)
      SlfReplaceAbandon(path_);
  }

  // Copies the file at original beside it, leaving out the holeLength bytes
  // from holeOffset (see SlfReplaceBegin). 0, or -1 with ctx filled.
  sb4 begin(const char *original, sb8 holeOffset, sb8 holeLength, OsErrorContext *ctx)
  {
    const sb4 result =
        SlfReplaceBegin(original, holeOffset, holeLength, path_, sizeof path_, ctx);
    begun_ = result == 0;
    return result;
  }

  // The same for a copy of source that will replace target (made when
  // missing); source is only read (see SlfReplaceBeginAs).
  sb4 beginAs(const char *source, const char *target, sb8 holeOffset, sb8 holeLength,
              int flags, OsErrorContext *ctx)
  {
    const sb4 result = SlfReplaceBeginAs(source, target, holeOffset, holeLength, flags,
                                         path_, sizeof path_, ctx);
    begun_ = result == 0;
    return result;
  }

  // The copy's own path, to open and fill it.
  const char *path() const { return path_; }

  // Puts the copy in the original's place: SlfReplaceCommit's result. Once
  // that is 0 the copy is the file and nothing is abandoned.
  sb4 commit(OsErrorContext *ctx)
  {
    const sb4 result = SlfReplaceCommit(path_, ctx);
    committed_ = result == 0;
    return result;
  }

private:
  char path_[TARVEK_MAX_FILENAME + 512] = {};
  bool begun_ = false;
  bool committed_ = false;
};

#endif
