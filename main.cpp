// Program entry: hands the command line to the command tree.
#include "cmd/commands.h"
#include "cmd/exit.h"

int main(int argc, char** argv) { quelta::cmd::ExitProcess(quelta::cmd::Execute(argc, argv)); }
