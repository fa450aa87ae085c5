/*
 * Entry point: passes the command line to the server's run and returns its result as the exit
 * status.
 */
#include "server/server.hpp"

int main(int argc, char** argv) { return trovand::server::run(argc, argv); }
