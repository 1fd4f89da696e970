// Program entry: hands the command line to the command tree.
#include <cstdio>

int main() {
  std::fputs("quelta: the command line is not built yet\n", stderr);
  return 1;
}
