// The program as the update test installs it: the same start-up, with the update manifest's
// address, the trusted key and the cycle's interval taken from the test (the shipped program
// has them from its build only), and the first check at once.
#include <cstdlib>
#include <string>

#include "app/run_app.hpp"
#include "update/self_update.hpp"
#include "update/updater.hpp"

int main(int argc, char** argv) {
  sorvel::app::RunOptions options;
  options.adjust_updates = [](sorvel::platform::UpdaterConfig& config, sorvel::os::UpdateTiming& timing) {
    if (const char* url = std::getenv("SORVEL_TEST_UPDATE_URL")) config.endpoints = {url};
    if (const char* key = std::getenv("SORVEL_TEST_UPDATE_PUBKEY")) config.pubkey = key;
    timing.first_check = std::chrono::milliseconds(0);
    if (const char* ms = std::getenv("SORVEL_TEST_UPDATE_INTERVAL_MS")) {
      timing.interval = std::chrono::milliseconds(std::atoll(ms));
    }
  };
  return sorvel::app::run_app(argc, argv, options);
}
