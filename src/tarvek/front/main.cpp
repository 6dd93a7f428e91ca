// The process entry of tarvek: one mode per run, its status the exit status.
#include "base/error_context.h"
#include "front/dispatch.h"
#include "zep_tool_api.h"

int main(int argc, char **argv)
{
  if (slzinit(&argc, &argv) != 0)
  {
    tarvekReportFailure("Error: an argument of the command line has no UTF-8 form\n");
    slzexit(1);
  }
  slzexit(tarvekDispatch(argc, argv, &tarvekToolModes));
}
