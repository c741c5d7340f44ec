// Stands for the application in the tests that kill it: starts a local server
// (server_parent <server folder> <model> <log file>), prints its pid and waits to be killed.

#include <unistd.h>

#include <cstdio>

#include "llm/server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto server = sorvel::llm::LocalServer::spawn(argv[1], argv[2], std::nullopt, argv[3]);
  if (!server) {
    std::printf("0 %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(server->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
