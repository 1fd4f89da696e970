// `legal`: the open-source notices of the libraries the program is built from.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cmd/commands.h"
#include "embedded/files.h"

namespace quelta::cmd {

Command AddLegalCommand(CLI::App& root) {
  CLI::App* app = root.add_subcommand("legal", "Show legal notices");
  // Owned jointly with the closure below, since the flag is written during parsing, after this
  // function has returned.
  auto third_party = std::make_shared<bool>(false);
  app->add_flag("--third-party", *third_party, "show third party notices and open source licenses");
  return {app, [third_party] {
            // Without the option the command explains itself and still gives 0, so a bare call
            // does not count as a failure.
            if (!*third_party) {
              std::cout << "\nPlease specify one of:\n"
                        << "  --third-party  for third party notices and open source licenses\n";
              return 0;
            }
            // The name is looked up among the embedded files, not in the working directory.
            auto text = embedded::files().Read("THIRD_PARTY_LICENSES.txt");
            if (!text) {
              std::cout << "error reading file:  open THIRD_PARTY_LICENSES.txt: file does not exist\n\n";
              return 0;
            }
            std::cout << *text << "\n";
            return 0;
          }};
}

}  // namespace quelta::cmd
