// Program entry: hands the command line to the command tree.
#include "cmd/commands.h"
#include "cmd/exit.h"

// The settings jemalloc reads when it starts (MALLOC_CONF in the environment
// still overrides them). Its background thread gives freed pages back to the
// system: without it the first allocations after a quiet spell did so
// themselves, page by page, while the requests of the next burst waited
// (a script webhook's p99 after 20 quiet seconds 4.6-4.8 ms, with it 4.2-4.5).
extern "C" {
const char* malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) { quelta::cmd::ExitProcess(quelta::cmd::Execute(argc, argv)); }
