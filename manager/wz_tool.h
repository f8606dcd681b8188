// What the two instance-manager tools, kovrin and dremont, share: their
// version line and the way they fail (the way the daemon's stand-in fails
// too).
//
// Built by: manager/tool.cc.  Tested by: tests/kovrin/kovrin_test.cc,
// tests/dremont/dremont_test.cc, tests/manager/standin_test.cc.
#pragma once

#include <cstdio>

// "<program>  Ver 1.4 Distrib 4.1.11, for <system> (<processor>)\n" on out,
// <program> being wz_progname, <system> and <processor> those the build is
// for ("Linux", "x86_64").
void manager_tool_version(FILE* out);

// "<program>: ", the formatted text and "\n" on err, flushed.  Returns 1,
// the tools' status after a failure.
int manager_tool_die(FILE* err, const char* format, ...) __attribute__((format(printf, 2, 3)));
