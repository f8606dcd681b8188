// The password and the password file of dremont.
//
// A password is 16 lowercase letters drawn from the system's random source
// without bias: a random byte b below 234 (9 * 26) gives the letter
// 'a' + b % 26, and a byte of 234 or more is drawn again.
//
// The password file is one line, "<user>:<32 lowercase hexadecimal digits
// of the password's MD5>\n".  It is written private to its owner: opened
// without following a symbolic link, created with mode 0600, and a regular
// file that already exists is set to 0600 before it is emptied, so its old
// line stays readable to nobody else and is not lost if that fails.  A
// device or pipe named as the file (/dev/stdout) is only written.
//
// Built by: programs/dremont/password_file.cc.  Tested by:
// tests/dremont/password_file_test.cc, tests/dremont/dremont_test.cc.
#pragma once

#include <cstddef>

inline constexpr size_t kPasswordLength = 16;

// Turns random bytes into letters: each byte below 234 gives one letter,
// until `want` letters are in `out`.  Returns the number of letters made.
size_t password_letters(const unsigned char* bytes, size_t count, char* out, size_t want);

// Fills buffer with length random letters and a NUL (buffer holds length
// + 1 bytes).  Returns 0, or the system's error number when no random
// bytes can be had.
int get_pass(char* buffer, size_t length);

// Where writing the password file failed.
enum class password_file_step { kDone, kOpen, kWrite, kClose };

// Writes "<user>:<MD5 of password in hexadecimal>\n" to the file `name` as
// described above; on failure *error holds the system's error number.
password_file_step write_password_file(const char* name, const char* user, const char* password, int* error);
