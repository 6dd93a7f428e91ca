/* Keeps two packed files in one static word array and serves them by name. abcInit has the array's
   header checked, which points the shared abcSrcOff at the record table, and then hands
   abcGetFileBuffer to the runtime as the look-up callback. Records, names and contents are reached
   through abcSrcOff, so abcInitSrcOff must succeed before any look-up. */
@NOTICE@

/* NOTE: THIS IS A GENERATED FILE.  DO NOT MODIFY                       */


#ifndef VELSTDLIB
#include <stdlib.h>
#endif

#ifndef VELSTRING
#include <string.h>
#endif

#ifndef VELASSERT
#include <assert.h>
#endif

#ifndef ZEP_VELMAR
#include <zep.h>
#endif


#define TARVEK_PATTERN_0  0X97C6DEDD
#define TARVEK_PATTERN_1  0XAEE8D7AC
#define TARVEK_PATTERN_2  0XEDA80000
#define TARVEK_PATTERN_3  0X000001
#define TARVEK_PATTERN  {TARVEK_PATTERN_0,TARVEK_PATTERN_1,TARVEK_PATTERN_2,TARVEK_PATTERN_3}
#define TARVEK_PATLEN   16
#define abc_VSNNUM   @VSNNUM@
#define abc_NUMFILES   2
#define abc_ARRSIZE    30    /* totalBytes = 120 */

#define TARVEK_ARR_HDR  16


typedef struct tarvekFR
{
    /* Counted in bytes from abcSrcOff, not from the start of the array; the two 16-byte records
       take up offsets 0 to 31. */
    ub4 offset_tarvekFR;
    ub4 name_tarvekFR;
    ub4 size_tarvekFR;
    ub4 attrib_tarvekFR;
} tarvekFR;

typedef struct lfvDCtx
{
  veltext       *smalltz_lfvDCtx;
  veltext       *largetz_lfvDCtx;
} lfvDCtx;


static const ub4 abcFileBuffer[abc_ARRSIZE] = {TARVEK_PATTERN_0,TARVEK_PATTERN_1,TARVEK_PATTERN_2,TARVEK_PATTERN_3,abc_VSNNUM, (ub4)0, abc_NUMFILES, abc_ARRSIZE};

static const ub1 *abcSrcOff;

static const lfvDCtx abcdctx =
  {
    (veltext *)"tzsmall.dat",
    (veltext *)"tzlarge.dat"
  };


const ub1 *abcGetFileBuffer(veltext *fname, ub4 *fsize);


ub4 abcGetNumFiles()
{
  return abc_NUMFILES;
}


void abcInitSrcOff(void)
{
  /* Steps over the four pattern words, so pbuf+2 is word 6 (2 files) and pbuf+3 is word 7 (30
     words). If both match, the table starts at byte 16 + 16 = 32. */
  ub4 *pbuf = (ub4 *)(abcFileBuffer)+4;
  char buf[1024];
  if ((*(pbuf+2) == abc_NUMFILES) &&
      (*(pbuf+3) == abc_ARRSIZE))
    abcSrcOff = (veltext *)(abcFileBuffer) + TARVEK_PATLEN + TARVEK_ARR_HDR;
  else
    abcSrcOff = (veltext *)0;
}


sword abcInit(metaCtx, libCtx, argfmt, argc, argv)
dvoid *metaCtx;         /* The metacontext */
dvoid *libCtx;     /* The context for this package if previously called */ 
ub4     argfmt;         /* What am I supposed to do? */
sword      argc;           /* argc if I am being called as a program */
dvoid *argv[];     /* argv if I am being called as a program */
{
  abcInitSrcOff();
  if (abcSrcOff == (veltext *)0)
     return ZEP_ERROR;
  else
    return (ZEPSharedLibInit(metaCtx, libCtx, argfmt, argc, argv,
                            (ZEPEnvCallbackType)abcGetFileBuffer));
}


const veltext *abcGetFileName(ub4 i)
{
  tarvekFR *frec = (tarvekFR *)abcSrcOff;

  if (i < abc_NUMFILES)
    return abcSrcOff + frec[i].name_tarvekFR;
  else
    return (veltext *) 0;
}


/* bsearch passes the wanted name first and a record second. The records must be sorted in this
   same case-blind order, or names are missed. */
static sword abcNameCompare(const void *fname, const void *frec)
{
  veltext *rec_fname = (veltext *)abcSrcOff + ((tarvekFR  *)frec)->name_tarvekFR;

  return stricmp((const char *)fname, (const char *)rec_fname);
}


const ub1 *abcGetFileBuffer(veltext *fname, ub4 *fsize)
{
  tarvekFR *frec;

  /* A nonzero *fsize on entry asks for the pair of time-zone names instead of a file, so callers
     set it to 0 to look up a name. */
  if (*fsize)
       return (ub1 *)&abcdctx;

  frec = (tarvekFR *)bsearch(fname, abcSrcOff, abc_NUMFILES,
                             sizeof(*frec), abcNameCompare);
  if (frec)
  {
    assert(frec->size_tarvekFR <
           (sizeof(abcFileBuffer) - (abc_NUMFILES * sizeof(tarvekFR))));
    assert((frec->offset_tarvekFR + frec->size_tarvekFR) < sizeof(abcFileBuffer));
    if (fsize)
      *fsize = frec->size_tarvekFR;

    return(abcSrcOff + frec->offset_tarvekFR);
  }
  return((ub1 *)0);
}
