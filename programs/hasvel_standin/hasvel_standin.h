// hasvel-standin: a stand-in for the instance-manager daemon, for trying
// kovrin without the daemon.  It manages nothing: it checks logins against
// a password file written by dremont and answers a few made-up commands
// (programs/hasvel_standin/standin_server.h), on 127.0.0.1 only.
//
//   hasvel-standin [--port=N] <password file>
//
// It prints "Listening on 127.0.0.1 port N" on standard output once it
// takes connections (--port=0: a port the system picks, the one printed),
// and serves several clients at once, within the bounds of
// standin_server.h, until SIGINT, SIGTERM or SIGHUP.  --version prints
// the version line of the manager tools (manager/wz_tool.h).
//
// Exit status: 0 after --help or --version, or when stopped by one of
// those signals; 1 after a message on standard error (no password file
// named, or more than one word; a password file that cannot be read or is
// not a regular file; the port not listened on); the parser's result for
// a bad option.
//
// Built by: programs/hasvel_standin/hasvel_standin.cc,
// programs/hasvel_standin/main.cc.  Tested by:
// tests/manager/standin_test.cc.
#pragma once

struct cli_run;

// The program's logic on the frame (programs/cli/cli.h): the exit status.
int hasvel_standin_main(cli_run* run, int argc, char** argv);
