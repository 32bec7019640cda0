/*
 * Turns the command line into settings and starts the server with them.
 */
#include "app/server.hpp"
#include "app/settings.hpp"

int main(int argc, char** argv) {
  nubo::app::InitServer(nubo::app::SettingsOrExit(argc, argv, nubo::app::ServerProgram()));
  return 0;
}
