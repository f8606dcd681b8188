// The password and the password file of dremont.
//
// A password is 16 lowercase letters drawn from the system's random source
// without bias: a random byte b below 234 (9 * 26) gives the letter
// 'a' + b % 26, and a byte of 234 or more is drawn again.
//
// The password file is one line, "<user>:<32 lowercase hexadecimal digits
// of the password's MD5>\n".  It is written so that nobody else can read
// it, steer it or see it half-written:
//   * The name's folder is found once, one component at a time
//     (programs/cli/path_walk.h), and held open: every symbolic link on
//     the way must belong to the user running the program, to root, or to
//     the owner of the folder it leads to, else nothing is written.  From
//     then on the name is looked at, the new file created, checked,
//     renamed and removed only relative to that folder, and the folder is
//     what is forced to disk, so a folder on the way swapped meanwhile
//     changes nothing.  The name itself is never followed (below).
//   * What stands under the name must be nothing, or a regular file with
//     one link that belongs to the user running the program (its
//     effective user id).  Anything else (a symbolic link, a FIFO, a
//     device, a directory, a hard-linked file, another user's file) is
//     refused before anything is written, and stays as it was.
//   * The line goes into a new file beside the name, "<name>.<8 random
//     letters>.tmp", created exclusively, without following a link, with
//     mode 0600 whatever the umask (wz_create_new_at, runtime/wz_file.h);
//     it is written and forced to disk.
//   * Just before the rename the temporary name must still hold that very
//     file (its device and inode when made against lstat of the name)
//     and the name must still pass the check above; then one rename puts
//     the new file in place of the name, and the folder is forced to disk.
//     The old file, when there was one, is never written: a reader that
//     holds it open keeps its old line whole.
// On any failure the temporary file is removed (when its name still holds
// it) and the name keeps what it had.
//
// Built by: programs/dremont/password_file.cc.  Tested by:
// tests/dremont/password_file_test.cc, tests/dremont/dremont_test.cc.
#pragma once

#include <cstddef>
#include <string>

#include "programs/cli/path_walk.h"
#include "runtime/wz_file.h"

inline constexpr size_t kPasswordLength = 16;

// Turns random bytes into letters: each byte below 234 gives one letter,
// until `want` letters are in `out`.  Returns the number of letters made.
size_t password_letters(const unsigned char* bytes, size_t count, char* out, size_t want);

// Fills buffer with length random letters and a NUL (buffer holds length
// + 1 bytes).  Returns 0, or the system's error number when no random
// bytes can be had.
int get_pass(char* buffer, size_t length);

// Where writing the password file stopped.
enum class password_file_step {
  kDone,
  kLinkRefused,  // a symbolic link on the way to the name may not be followed
  kNotRegular,   // the name holds something else than a regular file
  kLinked,       // the name is a regular file with more than one link
  kOtherOwner,   // the name is a regular file of another user
  kOpen,         // the name could not be looked at or the new file created
  kWrite,        // the new file could not be written or forced to disk
  kClose,        // the new file could not be closed
  kTempChanged,  // the temporary name no longer holds the new file
  kRename,       // the rename failed
};

// The new file between its creation and its rename.
struct password_file_new {
  cli_folder folder;      // the name's folder, held
  std::string base;       // the name in that folder
  std::string shown;      // the whole name, for the folder's sync message
  int fd = -1;            // open for writing (the runtime's file table); -1 when there is none
  wz_file_id made{};      // the new file's identity
  std::string temp_name;  // where it was created (the whole name)
  std::string temp_base;  // its name in the folder
  std::string refused;    // after kLinkRefused: the link, as the name spells it
};

// Finds and holds the name's folder, looks at the name and creates the new
// file beside it.  kDone with `created` set, or the step that failed
// (*error: the system's error number for kOpen) with nothing created.
password_file_step password_file_create(const char* name, password_file_new* created, int* error);

// Writes `line` into the new file, forces it to disk and renames it over
// the name after the checks above; closes it in every case.  kDone, or the
// step that failed with *error the system's error number (0 for the
// refusals), the temporary file removed and the name as it was.
password_file_step password_file_commit(password_file_new* created, const std::string& line, int* error);

// Both of the above for "<user>:<MD5 of password in hexadecimal>\n";
// after kLinkRefused *refused names the link.
password_file_step write_password_file(const char* name, const char* user, const char* password, int* error,
                                       std::string* refused);
