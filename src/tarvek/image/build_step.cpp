// The create phase as a build step.
#include "image/build_step.h"

#include "base/error_context.h"
#include "base/home.h"
#include "catalog/walker.h"
#include "image/create.h"
#include "image/marker_search.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace
{

// The whole of a regular file, or false when there is none to read.
bool readWhole(const char *path, std::string *text)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfFileKind(path, &ctx) != SLF_KIND_REGULAR)
    return false;
  SlfFile *file = SlfFopen(path, 0, 0, SLF_OPEN_READ, 0, &ctx, 0);
  if (!file)
    return false;
  text->clear();
  char block[8192];
  sb4 got;
  while ((got = SlfFread(file, block, sizeof block, &ctx, 0)) > 0)
    text->append(block, size_t(got));
  SlfFclose(file, &ctx, 0);
  return got == 0;
}

// True when the unfilled library, as its own header shows, was built for
// this runtime and these files and has room for all their bytes.
bool libraryTakes(const char *library, const TarvekCreateText &created)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfFileKind(library, &ctx) != SLF_KIND_REGULAR)
    return false;
  MarkerResult found;
  tarvekFindMarker(library, &found);
  if (found.file)
    SlfFclose(found.file, &ctx, 0);
  return found.version == vsnnum && found.numFiles == created.numFiles &&
         4ull * found.arrSize >= created.neededBytes;
}

void writeWhole(const char *path, const std::string &text)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfWriteWhole(path, text.data(), text.size(), 1, &ctx) != 0)
    tarvekFailWith(&ctx, "Error: Cannot write %s\n", path);
}

// Why a depfile in syntax cannot name path, or null when it can. Make reads
// '=' as an assignment, ':' ';' '|' as rule syntax, '%' as a pattern and
// '(' as an archive member, and CMake's Makefile generators turn a
// backslash into a separator; Ninja ends a name at any byte outside its own
// set of name characters, and reads a backslash right before a blank, '#',
// ':', another backslash or the name's end as an escape. Neither reads a
// line break or a control byte as itself.
const char *depfileRefusal(const std::string &path, TarvekDepfileSyntax syntax)
{
  for (size_t i = 0; i < path.size(); ++i)
  {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f)
      return "a control character";
    if (c == '\\' && syntax == TarvekDepfileSyntax::make)
      return "a backslash, which CMake's Makefile generators read as a separator";
    if (c == '\\')
    {
      const char next = i + 1 < path.size() ? path[i + 1] : 0;
      if (next == 0 || next == ' ' || next == '#' || next == ':' || next == '\\')
        return "a backslash before a blank, '#', ':', '\\' or the end";
      continue;
    }
    if (syntax == TarvekDepfileSyntax::make)
    {
      if (std::strchr("=:;|%(", c))
        return "'=', ':', ';', '|', '%' or '('";
      continue;
    }
    if (c >= 0x80 || std::isalnum(c) || std::strchr(" #$+,/_:.~(){}%=@[]!-", c))
      continue;
    return "a character Ninja does not read in a name (such as ' \" ; * ? | & < > ^ `)";
  }
  if (syntax == TarvekDepfileSyntax::ninja && !path.empty() && path.back() == ':')
    return "':' at the end";
  return nullptr;
}

// One depfile word: blanks and '#' escaped with a backslash, '$' doubled,
// the way make and Ninja read depfiles; a backslash anywhere else is read as
// itself by both.
std::string depfileWord(const std::string &path)
{
  std::string word;
  for (char c : path)
  {
    if (c == ' ' || c == '#')
      word += '\\';
    else if (c == '$')
      word += '$';
    word += c;
  }
  return word;
}

// The directory a read path is watched through: the path itself when it is
// a directory, else its nearest existing parent (a file, a wildcard, or a
// directory that is not there yet); "." for the working directory.
std::string watchedDirectory(std::string path)
{
  while (!path.empty() && path != "." && !SlfIsDirectory(path.c_str()))
  {
    size_t cut = path.size();
    while (cut > 0 && !tarvekIsSeparator(path[cut - 1]))
      --cut;
    while (cut > 1 && tarvekIsSeparator(path[cut - 1]))
      --cut; // "a//b" and "/b" keep "a" and "/"
    path.resize(cut);
  }
  return path.empty() ? std::string(".") : path;
}

// A path as the depfile names it: relative ones below the home, whose full
// path is VELMAR_HOME when the step runs in it.
std::string fullPath(const std::string &home, const std::string &path)
{
  const bool absolute = !path.empty() && (tarvekIsSeparator(path[0]) ||
                                          (path.size() > 1 && path[1] == ':'));
  if (absolute || home.empty())
    return path;
  if (path == ".")
    return home;
  std::string full = home;
  full += ZEP_SEPARATOR;
  full += path;
  return full;
}

std::string homeDirectory()
{
  std::vector<char> home(ZEP_PATH_LIMIT);
  const sb4 length = tarvekGetHome(home.data(), home.size());
  if (length <= 0 || !tarvekIsSeparator(home[0]))
    return std::string();
  std::string text(home.data(), size_t(length));
  while (text.size() > 1 && tarvekIsSeparator(text.back()))
    text.pop_back();
  return text;
}

std::string depfileText(const Catalog *catalog, const TarvekBuildStep &step,
                        const std::vector<std::string> &reads)
{
  const std::string home = homeDirectory();
  std::vector<std::string> prerequisites;
  for (ub4 i = 0; i < catalog->count; ++i)
    prerequisites.push_back(fullPath(home, catalog->names[i]));
  std::sort(prerequisites.begin(), prerequisites.end()); // the same on every machine
  std::vector<std::string> directories;
  for (const std::string &read : reads)
    directories.push_back(fullPath(home, watchedDirectory(read)));
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()),
                    directories.end());
  prerequisites.insert(prerequisites.end(), directories.begin(), directories.end());

  for (const std::string &path : prerequisites)
    if (const char *reason = depfileRefusal(path, step.syntax))
      tarvekFail("Error: %s cannot be named in a %s depfile: its name holds %s. "
                 "Rename it, or leave it out of the path list; nothing is written\n",
                 path.c_str(),
                 step.syntax == TarvekDepfileSyntax::ninja ? "Ninja" : "make", reason);
  std::string text = depfileWord(step.depfileTarget);
  text += ':';
  for (const std::string &path : prerequisites)
  {
    text += " \\\n  ";
    text += depfileWord(path);
  }
  text += '\n';
  if (step.makeRules)
    for (const std::string &path : prerequisites)
    {
      text += '\n';
      text += depfileWord(path);
      text += ":\n";
    }
  return text;
}

} // namespace

std::string tarvekWithoutSizeLine(const std::string &text)
{
  std::string kept;
  size_t at = 0;
  while (at < text.size())
  {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, end - at);
    bool sizeLine = false;
    if (line.substr(0, 8) == "#define ")
    {
      size_t p = 8;
      while (p < line.size() && (std::isalnum((unsigned char)line[p]) || line[p] == '_'))
        ++p;
      const std::string_view name = line.substr(8, p - 8);
      sizeLine = p < line.size() && line[p] == ' ' && name.size() >= 8 &&
                 name.substr(name.size() - 8) == "_ARRSIZE";
    }
    if (!sizeLine)
      kept.append(line);
    at = end;
  }
  return kept;
}

void tarvekCreateForBuild(const Catalog *catalog, const char *pathList,
                          const char *prefix, const TarvekRoom &room,
                          const TarvekBuildStep &step,
                          const std::vector<std::string> &reads)
{
  if (tarvekErrorCount() > 0)
    tarvekFail("Error: A directory of the path list \"%s\" cannot be read; "
               "nothing is written\n",
               pathList);
  const std::string depfile = depfileText(catalog, step, reads);
  const TarvekCreateText created = tarvekCreateText(catalog, prefix, room);
  std::string old;
  const bool haveOld = readWhole(step.source, &old);
  const bool keep =
      haveOld && (old == created.text ||
                  (tarvekWithoutSizeLine(old) == tarvekWithoutSizeLine(created.text) &&
                   libraryTakes(step.unfilled, created)));
  if (!keep)
    writeWhole(step.source, created.text);
  writeWhole(step.depfile, depfile);
  writeWhole(step.stamp, std::string());
}
