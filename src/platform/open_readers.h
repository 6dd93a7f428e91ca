/*
 * open_readers.h - the directory readers that are open in this process, newest
 * first. A walk that follows links can reach a directory it is still reading;
 * each platform's reader keeps its open readers here and asks, before it hands
 * out a directory entry, whether one of them is reading that directory.
 *
 * Reader is the platform's reader record; it has a member `Reader *outer`
 * that this chain owns.
 */
#ifndef ZEP_OPEN_READERS_H
#define ZEP_OPEN_READERS_H

namespace zep
{

template <class Reader> class OpenReaders
{
public:
  void add(Reader *reader)
  {
    reader->outer = newest;
    newest = reader;
  }

  void remove(Reader *reader)
  {
    for (Reader **p = &newest; *p; p = &(*p)->outer)
      if (*p == reader)
      {
        *p = reader->outer;
        return;
      }
  }

  // True when reads(reader) holds for one of the open readers.
  template <class Test> bool any(Test reads) const
  {
    for (const Reader *d = newest; d; d = d->outer)
      if (reads(*d))
        return true;
    return false;
  }

private:
  Reader *newest = nullptr;
};

} // namespace zep

#endif
