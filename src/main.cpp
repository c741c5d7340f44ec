/*
 * Hands the process's arguments to run_app and returns its exit status.
 */
#include "app/run_app.hpp"

int main(int argc, char** argv) { return sorvel::app::run_app(argc, argv); }
