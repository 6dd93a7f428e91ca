// The process entry of tarvek: one mode per run, its status the exit status.
#include "front/dispatch.h"
#include "platform/zep_runtime.h"

int main(int argc, char **argv)
{
  slzexit(tarvekDispatch(argc, argv, &tarvekToolModes));
}
