/*
 * dispatch.h - the entry point's choice of mode and the usage text.
 *
 * Only the second character of word 1 decides, letter case counting: c, d,
 * s, t and v select a mode, anything else prints the usage text and gives -1.
 * Two whole words come first: "--help" prints the help page (help.h) and "--version"
 * the runtime's version line, both on standard output, and give 0.
 * The collecting modes return nothing and give 0; the report gives its own
 * status. The modes are handed in as a table so that a test can watch which
 * one ran.
 */
#ifndef TARVEK_FRONT_DISPATCH_H
#define TARVEK_FRONT_DISPATCH_H

struct TarvekModes
{
  void (*create)(int argc, char **argv);
  void (*store)(int argc, char **argv);
  void (*directory)(int argc, char **argv);
  int (*report)(int argc, char **argv); // -v and -t alike
};

// The modes of the tool itself.
extern const TarvekModes tarvekToolModes;

// Prints the usage text; programName stands for %s.
void tarvekPrintUsage(const char *programName);

// Runs the mode that word 1 selects and returns the exit status.
int tarvekDispatch(int argc, char **argv, const TarvekModes *modes);

#endif
